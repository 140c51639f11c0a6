# Build helpers: one library per folder, tests beside the code.
#
# orv_library(<name> [ALWAYSLINK] SRCS ... [DEPS ...])
#   A static library. With ALWAYSLINK every consumer links it whole
#   (--whole-archive), so static registrars in it survive linking; link such
#   libraries only through <name>, never through <name>_impl. C++ sources are
#   compiled over a shared precompiled header (cmake/pch); in a folder that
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
  cmake_parse_arguments(ARG "ALWAYSLINK" "" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_SRCS)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  if(ARG_ALWAYSLINK)
    add_library(${name}_impl STATIC ${ARG_SRCS})
    target_link_libraries(${name}_impl PUBLIC ${ARG_DEPS})
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE
      "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_impl>")
    set(target ${name}_impl)
  else()
    add_library(${name} STATIC ${ARG_SRCS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    set(target ${name})
  endif()
  _orv_reuse_pch(${target} orv_library_pch ${ARG_SRCS})
  # A library's sources share most of their headers: compiled in unity
  # batches, each is parsed, instrumented and optimized once per batch.
  _orv_unity_build(${target} ${ARG_SRCS})
endfunction()

# Sources per unity batch: enough to share the headers' cost, few enough
# that a change recompiles little and the batches still spread over cores.
set(ORV_UNITY_BATCH_SIZE 8)

# Targets of more than one C++ source compile in unity batches; a single
# source compiles as itself.
function(_orv_unity_build target)
  set(cxx ${ARGN})
  list(FILTER cxx EXCLUDE REGEX "\\.(c|h)$")
  list(LENGTH cxx count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${ORV_UNITY_BATCH_SIZE})
  # GCC takes a source included into a batch for a header, and a class of
  # it with a member of a file-local type for one that other files could
  # see. The batch is still the only file that includes it.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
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
  # Each generated file has file-level tables of the same names.
  set_target_properties(${name}_impl PROPERTIES UNITY_BUILD OFF)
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
  get_property(tests DIRECTORY PROPERTY ORV_TESTS)
  if(NOT tests)
    cmake_language(DEFER CALL _orv_test_programs)
  endif()
  set_property(DIRECTORY APPEND PROPERTY ORV_TESTS ${name})
endfunction()

# Test code runs little and compiles much: unoptimized, over one shared
# precompiled header, without undefined-behaviour checks of its own and in
# unity batches, the tests build in a fraction of the time. The code under
# test keeps the build's optimization and every check. The program's tests
# register with CTest under `label`.
function(_orv_test_program program label)
  target_compile_options(${program} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  set(labels)
  if(label)
    set(labels LABELS ${label})
  endif()
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST
    # One variable only: gtest_discover_tests splits list-valued properties.
    PROPERTIES ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${labels})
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
      # Unity batches leave out sources with definitions of their own.
      set_property(SOURCE ${srcs} APPEND PROPERTY COMPILE_DEFINITIONS ${defs})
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
