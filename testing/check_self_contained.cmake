# Fails when a tracked build file, script or source names the folder beside
# the repository: a fresh clone has nothing there. -DSOURCE_DIR=<repository>
cmake_minimum_required(VERSION 3.25)
# Built from two pieces so that this file does not name it itself.
set(outside "../")
string(APPEND outside "shared")

find_package(Git QUIET)
set(files)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} ls-files
    OUTPUT_VARIABLE listed RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" files "${listed}")
  endif()
endif()
if(NOT files)
  # Not a git checkout (an unpacked archive): every file but build trees.
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
  list(FILTER files EXCLUDE REGEX "^(build[^/]*|\\.deps|\\.git)/")
endif()
# Build files, scripts and sources; data/ holds binary models and images.
list(FILTER files INCLUDE REGEX
  "(CMakeLists\\.txt|\\.cmake|\\.sh|\\.py|\\.c|\\.cc|\\.h|\\.proto|\\.fbs|\\.json|\\.txt|\\.textpbt|\\.pbtxt|\\.md|\\.map|\\.supp|^\\.ci/.*)$")

set(offenders)
foreach(f ${files})
  if(NOT EXISTS ${SOURCE_DIR}/${f} OR IS_DIRECTORY ${SOURCE_DIR}/${f})
    continue()
  endif()
  file(READ ${SOURCE_DIR}/${f} contents)
  string(FIND "${contents}" "${outside}" at)
  if(NOT at EQUAL -1)
    list(APPEND offenders ${f})
  endif()
endforeach()
list(LENGTH files checked)
if(checked LESS 100)
  message(FATAL_ERROR "only ${checked} files found under ${SOURCE_DIR}")
endif()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "these files name ${outside}:\n  ${text}")
endif()
