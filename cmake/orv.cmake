# Build helpers: one library per folder, tests beside the code.
#
# orv_library(<name> [ALWAYSLINK] [APART] SRCS ... [DEPS ...])
#   A static library. With ALWAYSLINK every consumer links all of it (see
#   below), so static registrars in it survive linking; link such libraries
#   only through <name>, never through <name>_impl. APART keeps it out of its
#   folder's shared units (below): for a library whose registration a test
#   replaces with a stand-in, which must not come along with a neighbour.
#   C++ sources are compiled over a shared precompiled header (cmake/pch); in a folder that
#   sets ORV_PCH_FLAVOUR to "vulkan", over the one with the Vulkan bindings.
#   Without SRCS the library is header-only (INTERFACE).
#
# orv_proto_library(<name> PROTOS ... [DEPS ...])
#   Generates C++ for the .proto files (paths relative to the repository
#   root, which is also the import root) and builds them ALWAYSLINK, so that
#   descriptors and extensions register at load.
#
# orv_test(<name> [OWN_PROGRAM] SRCS ... [DEPS ...] [LABELS label])
#   GoogleTest sources registered with CTest, their tests carrying the CTest
#   label given (`long`: left out of the default run). The tests of one
#   folder and label build as one program, <folder>_tests (<folder>_long_tests),
#   its sources compiled unoptimized, in unity batches, over a shared
#   precompiled header: a folder's tests then parse their common headers and
#   link the common libraries once. <name> stays a target for what the
#   folder's CMakeLists says of that test (definitions, include directories,
#   dependencies, links), all of which the program takes over; building
#   <name> builds the program. Sources of a test with definitions of its own
#   compile outside the batches. File-local names must differ between the
#   sources of a folder's tests, and registered names between the tests and
#   the libraries they link; a test that registers a stand-in under the name
#   of a library's calculator, or that must be a program apart, builds as a
#   program of its own, <name> (OWN_PROGRAM). Tests see ORV_SOURCE_DIR, the
#   repository root; testing/data_dir.h finds it and data/ (the public models
#   and photographs) from there.

function(orv_library name)
  cmake_parse_arguments(ARG "ALWAYSLINK;APART" "" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_SRCS)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_ALWAYSLINK)
    add_library(${name}_impl STATIC ${ARG_SRCS})
    target_link_libraries(${name}_impl PUBLIC ${ARG_DEPS})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${name}_impl)
    set(target ${name}_impl)
  else()
    add_library(${name} STATIC ${ARG_SRCS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set(target ${name})
  endif()
  # Compiled once the folder's CMakeLists has been read
  # (_orv_compile_libraries), with what it says of the library by then.
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  set(batchable ${ORV_FOLDER_BATCHES})
  if(ARG_APART)
    set(batchable OFF)
  endif()
  set_target_properties(${target} PROPERTIES
    ORV_LIBRARY ${name} ORV_ALWAYSLINK "${ARG_ALWAYSLINK}" ORV_FOLDER ${folder}
    ORV_FLAVOUR "${ORV_PCH_FLAVOUR}" ORV_BATCHABLE "${batchable}")
  _orv_defer_for_folder(ORV_LIBRARY_TARGETS _orv_compile_libraries ${target})
endfunction()

# Appends `item` to the directory's list `property`; the first item defers
# `call` to the end of the folder's CMakeLists, which then handles them all.
function(_orv_defer_for_folder property call item)
  get_property(items DIRECTORY PROPERTY ${property})
  if(NOT items)
    cmake_language(DEFER CALL ${call})
  endif()
  set_property(DIRECTORY APPEND PROPERTY ${property} ${item})
endfunction()

# How libraries compile and link.
#
# Sources compile in units of up to ORV_UNIT_SIZE sources (unity builds): a
# unit parses, instruments and optimizes the headers its sources share once.
# A one-source library spends most of its time on headers it shares with the
# other libraries of its folder, so the folder's one-source libraries compile
# together into one archive, <folder>_batch, which each of them links in
# place of its own source (a folder that sets ORV_FOLDER_BATCHES to OFF keeps
# its libraries apart). Test helpers (<name>_for_test.cc, <name>_test_util.cc)
# compile apart: what a program links of a unit comes whole, so a helper's
# registrations and load-time settings would reach every program, the shared
# library included, that links one of its neighbours.
#
# An ALWAYSLINK library must be linked whole, registrars included, although
# nothing calls into it. Each of its units defines a symbol of its own that
# the library's consumers are linked asking for (--undefined), so the linker
# takes every unit from the archive. (Linking whole archives instead breaks
# on a dependency cycle, which CMake resolves by naming its archives twice.)
set(ORV_UNIT_SIZE 8)
option(ORV_FOLDER_BATCHES "Compile a folder's one-source libraries together" ON)

function(_orv_compile_libraries)
  get_property(targets DIRECTORY PROPERTY ORV_LIBRARY_TARGETS)
  get_directory_property(top_defs DIRECTORY ${CMAKE_SOURCE_DIR}
    COMPILE_DEFINITIONS)
  get_directory_property(top_options DIRECTORY ${CMAKE_SOURCE_DIR}
    COMPILE_OPTIONS)
  set(folders)
  foreach(target ${targets})
    # Definitions or options of its own (beyond what every target has) keep
    # a library out of its folder's units.
    get_target_property(defs ${target} COMPILE_DEFINITIONS)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(defs AND top_defs)
      list(REMOVE_ITEM defs ${top_defs})
    endif()
    if(options AND top_options)
      list(REMOVE_ITEM options ${top_options})
    endif()
    get_target_property(srcs ${target} SOURCES)
    get_target_property(batchable ${target} ORV_BATCHABLE)
    get_target_property(unit_size ${target} ORV_UNIT_SIZE)
    set(cxx ${srcs})
    list(FILTER cxx INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    set(others ${srcs})
    list(FILTER others EXCLUDE REGEX "\\.(cc|cpp|cxx|h|hpp|inc)$")
    list(LENGTH cxx count)
    set(joins FALSE)
    if(batchable AND count EQUAL 1 AND NOT others AND NOT unit_size AND
       NOT defs AND NOT options AND NOT cxx MATCHES "^${CMAKE_BINARY_DIR}/" AND
       NOT cxx MATCHES "(_for_test|_test_util)\\.cc$")
      # A library that defines main (a test or benchmark main) must not come
      # along with its unit into every program that links the batch.
      get_target_property(source_dir ${target} SOURCE_DIR)
      cmake_path(ABSOLUTE_PATH cxx BASE_DIRECTORY ${source_dir}
        OUTPUT_VARIABLE source)
      file(STRINGS ${source} mains REGEX "^int main\\(")
      if(NOT mains)
        set(joins TRUE)
      endif()
    endif()
    if(joins)
      get_target_property(folder ${target} ORV_FOLDER)
      list(APPEND folders ${folder})
      set_property(DIRECTORY APPEND PROPERTY ORV_BATCH_${folder} ${target})
    else()
      _orv_compile_library(${target})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    get_property(members DIRECTORY PROPERTY ORV_BATCH_${folder})
    list(LENGTH members count)
    if(count EQUAL 1)
      _orv_compile_library(${members})
    else()
      _orv_make_batch(${folder}_batch "${members}")
    endif()
  endforeach()
endfunction()

# Writes the units of `target`'s sources `srcs` (absolute paths) and gives
# the target those units in their place. Returns in `out` the anchor symbols,
# one per unit.
function(_orv_write_units target srcs unit_size out)
  set(dir ${CMAKE_BINARY_DIR}/orv_units)
  set(anchors)
  set(units)
  set(cxx ${srcs})
  list(FILTER cxx INCLUDE REGEX "\\.(cc|cpp|cxx)$")
  set(c ${srcs})
  list(FILTER c INCLUDE REGEX "\\.c$")
  set(index 0)
  foreach(language cxx c)
    set(pending ${${language}})
    while(pending)
      list(LENGTH pending count)
      if(count GREATER unit_size)
        list(SUBLIST pending 0 ${unit_size} chunk)
        list(SUBLIST pending ${unit_size} -1 pending)
      else()
        set(chunk ${pending})
        set(pending)
      endif()
      set(anchor orv_link_${target}_${index})
      set(content "/* Generated: sources of ${target}. */\n")
      foreach(src ${chunk})
        string(APPEND content "#include \"${src}\"\n")
      endforeach()
      if(language STREQUAL "cxx")
        set(unit ${dir}/${target}_${index}.cc)
        string(APPEND content "extern \"C\" ")
      else()
        set(unit ${dir}/${target}_${index}.c)
      endif()
      string(APPEND content
        "__attribute__((used, visibility(\"hidden\"))) const char ${anchor} = 0;\n")
      # Written only when changed: a rewrite would recompile the unit.
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
      list(APPEND units ${unit})
      list(APPEND anchors ${anchor})
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
  # The sources stay the target's, compiled only through the units: a
  # generated one is still generated first.
  foreach(src ${cxx} ${c})
    set_source_files_properties(${src} TARGET_DIRECTORY ${target}
      PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set_target_properties(${target} PROPERTIES SOURCES "${units};${srcs}")
  set(${out} ${anchors} PARENT_SCOPE)
endfunction()

# Absolute paths of `target`'s sources.
function(_orv_absolute_sources target out)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  set(result)
  foreach(src ${srcs})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir})
    list(APPEND result ${src})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_orv_compile_library target)
  _orv_absolute_sources(${target} srcs)
  get_target_property(ORV_PCH_FLAVOUR ${target} ORV_FLAVOUR)
  get_target_property(alwayslink ${target} ORV_ALWAYSLINK)
  get_target_property(unit_size ${target} ORV_UNIT_SIZE)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity STREQUAL "unity-NOTFOUND" AND NOT unity)
    # The folder keeps the sources apart.
    set(unit_size 1)
  elseif(NOT unit_size)
    set(unit_size ${ORV_UNIT_SIZE})
  endif()
  set(cxx ${srcs})
  list(FILTER cxx INCLUDE REGEX "\\.(cc|cpp|cxx|c)$")
  list(LENGTH cxx count)
  if(alwayslink)
    _orv_write_units(${target} "${srcs}" ${unit_size} anchors)
    get_target_property(library ${target} ORV_LIBRARY)
    foreach(anchor ${anchors})
      target_link_options(${library} INTERFACE "LINKER:--undefined=${anchor}")
    endforeach()
    get_target_property(srcs ${target} SOURCES)
  elseif(count GREATER 1 AND unit_size GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${unit_size})
  endif()
  if(count GREATER 1)
    _orv_units_allow_local_types(${target})
  endif()
  _orv_reuse_pch(${target} orv_library_pch ${srcs})
endfunction()

# GCC takes a source included into a unit for a header, and a class of it
# with a member of a file-local type for one that other files could see. The
# unit is still the only file that includes it.
function(_orv_units_allow_local_types target)
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endfunction()

# Makes the archive `batch` of the one-source libraries `members` of one
# folder (see above).
function(_orv_make_batch batch members)
  if(NOT TARGET orv_empty)
    # What each member's own archive holds.
    set(empty ${CMAKE_BINARY_DIR}/orv_empty.cc)
    file(CONFIGURE OUTPUT ${empty} CONTENT "")
    add_library(orv_empty OBJECT ${empty})
  endif()
  add_library(${batch} STATIC)
  set(names)
  set(all_srcs)
  foreach(target ${members})
    get_target_property(library ${target} ORV_LIBRARY)
    list(APPEND names ${target} ${library})
    _orv_absolute_sources(${target} srcs)
    list(APPEND all_srcs ${srcs})
    list(FILTER srcs INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    set_target_properties(${target} PROPERTIES ORV_SOURCE ${srcs})
  endforeach()
  list(GET members 0 first)
  get_target_property(ORV_PCH_FLAVOUR ${first} ORV_FLAVOUR)
  set(cxx ${all_srcs})
  list(FILTER cxx INCLUDE REGEX "\\.(cc|cpp|cxx)$")
  foreach(target ${members})
    get_target_property(dirs ${target} INCLUDE_DIRECTORIES)
    if(dirs)
      target_include_directories(${batch} PRIVATE ${dirs})
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs)
      list(REMOVE_ITEM libs ${names})
      target_link_libraries(${batch} PUBLIC ${libs})
    endif()
    get_target_property(deps ${target} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${batch} ${deps})
    endif()
    set_target_properties(${target} PROPERTIES
      SOURCES $<TARGET_OBJECTS:orv_empty>
      LINK_LIBRARIES "" INTERFACE_LINK_LIBRARIES "")
    target_link_libraries(${target} PUBLIC ${batch})
  endforeach()
  set_target_properties(${batch} PROPERTIES ORV_ALWAYSLINK "")
  _orv_write_units(${batch} "${all_srcs}" ${ORV_UNIT_SIZE} anchors)
  # An ALWAYSLINK member asks for the unit that holds its source.
  foreach(target ${members})
    get_target_property(alwayslink ${target} ORV_ALWAYSLINK)
    if(NOT alwayslink)
      continue()
    endif()
    get_target_property(src ${target} ORV_SOURCE)
    list(FIND cxx ${src} position)
    math(EXPR unit "${position} / ${ORV_UNIT_SIZE}")
    list(GET anchors ${unit} anchor)
    get_target_property(library ${target} ORV_LIBRARY)
    target_link_options(${library} INTERFACE "LINKER:--undefined=${anchor}")
  endforeach()
  list(LENGTH cxx count)
  if(count GREATER 1)
    _orv_units_allow_local_types(${batch})
  endif()
  get_target_property(units ${batch} SOURCES)
  _orv_reuse_pch(${batch} orv_library_pch ${units})
endfunction()

# Test programs of more than one C++ source compile in unity batches.
function(_orv_unity_build target)
  set(cxx ${ARGN})
  list(FILTER cxx EXCLUDE REGEX "\\.(c|h)$")
  list(LENGTH cxx count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${ORV_UNIT_SIZE})
  _orv_units_allow_local_types(${target})
endfunction()

# Compiles the target's C++ sources over the shared precompiled header made
# by `pch_target` (cmake/pch); C sources go without it, and outside unity
# batches, whose C file would want a C precompiled header.
function(_orv_reuse_pch target pch_target)
  if(NOT ORV_PCH)
    return()
  endif()
  if(ORV_PCH_FLAVOUR STREQUAL "vulkan")
    string(REPLACE "orv_" "orv_vulkan_" pch_target ${pch_target})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
  foreach(src ${ARGN})
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(orv_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(out_cc ${CMAKE_BINARY_DIR}/${base}.pb.cc)
    set(out_h ${CMAKE_BINARY_DIR}/${base}.pb.h)
    add_custom_command(
      OUTPUT ${out_cc} ${out_h}
      COMMAND protobuf::protoc
        --proto_path=${CMAKE_SOURCE_DIR}
        --cpp_out=${CMAKE_BINARY_DIR}
        ${CMAKE_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_SOURCE_DIR}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND srcs ${out_cc} ${out_h})
  endforeach()
  orv_library(${name} ALWAYSLINK SRCS ${srcs} DEPS protobuf::libprotobuf ${ARG_DEPS})
  # Generated code is not ours to keep warning-free, nor to check for
  # undefined behaviour, which nearly doubles its compile time.
  target_compile_options(${name}_impl PRIVATE -w)
  # Each generated file has file-level tables of the same names: one source
  # per unit.
  set_target_properties(${name}_impl PROPERTIES ORV_UNIT_SIZE 1)
  if(SANITIZE STREQUAL "address")
    target_compile_options(${name}_impl PRIVATE -fno-sanitize=undefined)
  endif()
  # Every proto library's protos form one descriptor set for the options
  # registry and tools that need the schema at run time.
  set_property(GLOBAL APPEND PROPERTY ORV_PROTO_FILES ${ARG_PROTOS})
endfunction()

function(orv_test name)
  cmake_parse_arguments(ARG "OWN_PROGRAM" "" "SRCS;DEPS;LABELS" ${ARGN})
  if(ARG_LABELS)
    # The discovery splits list-valued properties: one label only.
    list(LENGTH ARG_LABELS count)
    if(count GREATER 1)
      message(FATAL_ERROR "orv_test(${name}): one label only")
    endif()
  endif()
  if(ARG_OWN_PROGRAM)
    add_executable(${name} ${ARG_SRCS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} testing_main)
    _orv_test_program(${name} "${ARG_LABELS}")
    _orv_reuse_pch(${name} orv_test_pch ${ARG_SRCS})
    _orv_unity_build(${name} ${ARG_SRCS})
    return()
  endif()
  # The test's own target holds its sources and whatever the folder says of
  # it until the folder's program takes them over (_orv_test_programs).
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testing_main)
  set_target_properties(${name} PROPERTIES ORV_TEST_LABEL "${ARG_LABELS}")
  _orv_defer_for_folder(ORV_TESTS _orv_test_programs ${name})
endfunction()

# Test code runs little and compiles much: unoptimized, over one shared
# precompiled header, without undefined-behaviour checks of its own and in
# unity batches, the tests build in a fraction of the time. The code under
# test keeps the build's optimization and every check. The program's tests
# register with CTest under `label`.
function(_orv_test_program program label)
  target_compile_options(${program} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  if(label STREQUAL "long")
    # Each of these cases runs whole models for minutes: a shard apiece keeps
    # every one under the shard's limit.
    set(ORV_TEST_CASES_PER_SHARD 1)
  endif()
  orv_gtest_shards(${program} LABEL "${label}")
endfunction()

# orv_gtest_shards(<program> [LABEL label] [NO_REPORT])
#   Registers a GoogleTest program's cases with CTest as shards of a few
#   cases each (cmake/orv_test_shards.cmake), labelled `label`. A folder may
#   set ORV_TEST_CASES_PER_SHARD for its programs before its end. NO_REPORT:
#   the program writes no XML report (one that gives up its user cannot).
# Mesa's disk shader cache lives in the build tree: shards and programs that
# compile the same shaders (a model's kernels on llvmpipe) compile them once,
# and a clean build starts as cold as CI's machine.
set(ORV_TEST_ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "MESA_SHADER_CACHE_DIR=${CMAKE_BINARY_DIR}/mesa-shader-cache")
if(SANITIZE STREQUAL "thread")
  # ThreadSanitizer runs a case five to fifteen times slower.
  set(ORV_TEST_CASES_PER_SHARD 4)
  # (OpenCV runs on the calling thread there: see testing/test_main.cc.)
  # Whole models on the CPU run past five minutes a case under it; a hung
  # shard still fails, later.
  set(ORV_TEST_TIMEOUT 1500)
else()
  set(ORV_TEST_CASES_PER_SHARD 16)
  set(ORV_TEST_TIMEOUT 300)
endif()
function(orv_gtest_shards program)
  cmake_parse_arguments(ARG "NO_REPORT" "LABEL" "" ${ARGN})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${program})
  set(results ${CMAKE_BINARY_DIR}/test-results)
  if(ARG_NO_REPORT)
    set(results "")
  endif()
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"set(ORV_PROGRAM [==[$<TARGET_FILE:${program}>]==])
set(ORV_NAME [==[${program}]==])
set(ORV_LABEL [==[${ARG_LABEL}]==])
set(ORV_ENVIRONMENT [==[${ORV_TEST_ENVIRONMENT}]==])
set(ORV_CASES_PER_SHARD ${ORV_TEST_CASES_PER_SHARD})
set(ORV_TIMEOUT ${ORV_TEST_TIMEOUT})
set(ORV_LIST_FILE [==[${base}_cases.txt]==])
set(ORV_RESULTS_DIR [==[${results}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/orv_test_shards.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
    ${base}_include.cmake)
endfunction()

# Builds the folder's tests, one program per label, when the folder's
# CMakeLists has been read.
function(_orv_test_programs)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" folder "${folder}")
  get_property(tests DIRECTORY PROPERTY ORV_TESTS)
  set(programs)
  set(empty ${CMAKE_BINARY_DIR}/orv_test_empty.cc)
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  foreach(name ${tests})
    get_target_property(label ${name} ORV_TEST_LABEL)
    if(label)
      set(program ${folder}_${label}_tests)
    else()
      set(program ${folder}_tests)
    endif()
    if(NOT TARGET ${program})
      add_executable(${program})
      target_link_libraries(${program} PRIVATE testing_main)
      _orv_test_program(${program} "${label}")
      list(APPEND programs ${program})
    endif()
    get_target_property(srcs ${name} SOURCES)
    target_sources(${program} PRIVATE ${srcs})
    list(APPEND ${program}_srcs ${srcs})
    get_target_property(defs ${name} COMPILE_DEFINITIONS)
    if(defs)
      list(APPEND ${program}_defined ${name})
      set(${name}_own_defs ${defs})
      set(${name}_own_srcs ${srcs})
      foreach(def ${defs})
        string(REGEX REPLACE "=.*" "" key "${def}")
        list(APPEND ${program}_values_${key} "${def}")
      endforeach()
    endif()
    get_target_property(dirs ${name} INCLUDE_DIRECTORIES)
    if(dirs)
      target_include_directories(${program} PRIVATE ${dirs})
    endif()
    get_target_property(libs ${name} LINK_LIBRARIES)
    target_link_libraries(${program} PRIVATE ${libs})
    get_target_property(deps ${name} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${program} ${deps})
    endif()
    # Building the test's target builds the program that holds it.
    set_target_properties(${name} PROPERTIES SOURCES ${empty}
      UNITY_BUILD OFF)
    add_dependencies(${name} ${program})
  endforeach()
  foreach(program ${programs})
    # Unity batches leave out sources with definitions of their own: a
    # definition that no other test of the program gives another value goes
    # to the whole program instead (the tests' definitions are data paths).
    set(shared)
    foreach(name ${${program}_defined})
      foreach(def ${${name}_own_defs})
        string(REGEX REPLACE "=.*" "" key "${def}")
        set(values ${${program}_values_${key}})
        list(REMOVE_DUPLICATES values)
        list(LENGTH values count)
        if(count EQUAL 1)
          list(APPEND shared "${def}")
        else()
          set_property(SOURCE ${${name}_own_srcs} APPEND PROPERTY
            COMPILE_DEFINITIONS "${def}")
        endif()
      endforeach()
    endforeach()
    if(shared)
      list(REMOVE_DUPLICATES shared)
      target_compile_definitions(${program} PRIVATE ${shared})
    endif()
    _orv_reuse_pch(${program} orv_test_pch ${${program}_srcs})
    _orv_unity_build(${program} ${${program}_srcs})
  endforeach()
endfunction()

# orv_flatbuffers_library(<name> SCHEMAS ... [DEPS ...])
#   Generates C++ headers (with the object API) for the .fbs files (paths
#   relative to the repository root) as <path>/<base>_generated.h under the
#   build root, included as "<path>/<base>_generated.h".
function(orv_flatbuffers_library name)
  cmake_parse_arguments(ARG "" "" "SCHEMAS;DEPS" ${ARGN})
  find_program(ORV_FLATC flatc REQUIRED)
  set(outs)
  foreach(schema ${ARG_SCHEMAS})
    get_filename_component(dir ${schema} DIRECTORY)
    get_filename_component(base ${schema} NAME_WE)
    set(out ${CMAKE_BINARY_DIR}/${dir}/${base}_generated.h)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${ORV_FLATC} --cpp --gen-object-api
        -o ${CMAKE_BINARY_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${schema}
      DEPENDS ${CMAKE_SOURCE_DIR}/${schema}
      COMMENT "flatc ${schema}"
      VERBATIM)
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(${name}_gen DEPENDS ${outs})
  add_library(${name} INTERFACE)
  add_dependencies(${name} ${name}_gen)
  target_link_libraries(${name} INTERFACE flatbuffers::flatbuffers ${ARG_DEPS})
endfunction()
