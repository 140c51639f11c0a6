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
# orv_test(<name> SRCS ... [DEPS ...] [LABELS label])
#   A GoogleTest executable registered with CTest, its tests carrying the
#   CTest label given (`long`: left out of the default run). Its sources are
#   compiled unoptimized over a shared precompiled header. Tests see
#   ORV_SOURCE_DIR, the repository root; testing/data_dir.h finds it and
#   data/ (the public models and photographs) from there.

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
    _orv_reuse_pch(${name}_impl orv_library_pch ${ARG_SRCS})
  else()
    add_library(${name} STATIC ${ARG_SRCS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    _orv_reuse_pch(${name} orv_library_pch ${ARG_SRCS})
  endif()
endfunction()

# Compiles the target's C++ sources over the shared precompiled header made
# by `pch_target` (cmake/pch); C sources go without it.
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
        PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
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
  if(SANITIZE STREQUAL "address")
    target_compile_options(${name}_impl PRIVATE -fno-sanitize=undefined)
  endif()
  # Every proto library's protos form one descriptor set for the options
  # registry and tools that need the schema at run time.
  set_property(GLOBAL APPEND PROPERTY ORV_PROTO_FILES ${ARG_PROTOS})
endfunction()

function(orv_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} testing_main)
  # Test code runs little and compiles much: unoptimized, over one shared
  # precompiled header and without undefined-behaviour checks of its own, the
  # tests build in a third of the time. The code under test keeps the build's
  # optimization and every check.
  target_compile_options(${name} PRIVATE ${ORV_TEST_COMPILE_OPTIONS})
  _orv_reuse_pch(${name} orv_test_pch ${ARG_SRCS})
  set(labels)
  if(ARG_LABELS)
    # The discovery splits list-valued properties: one label only.
    list(LENGTH ARG_LABELS count)
    if(count GREATER 1)
      message(FATAL_ERROR "orv_test(${name}): one label only")
    endif()
    set(labels LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    # One variable only: gtest_discover_tests splits list-valued properties.
    PROPERTIES ENVIRONMENT "ORV_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${labels})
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
