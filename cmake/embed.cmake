# Embedded file tables and enciphered models.
#
# orv_embed_files(<target> NAME <table> [NAMESPACE <ns>] [FILES <entry>...]
#                 [ENCIPHERED <entry>...] [DEPENDS <target>...])
#   Builds the static library <target> holding one table of FileToc entries
#   (util/embedded/embedded_files.h) and the accessors
#   `const FileToc* <table>_create()` and `size_t <table>_size()` (entries
#   without the terminator), in namespace <ns> when given. Entries keep the order given, FILES
#   first. Each <entry> is either a path (the entry is named after its
#   basename) or `<name>=<path>` (the entry is named <name>, which may hold
#   directories). Relative paths are taken from the current source directory.
#   A path may be a generator expression (a file another directory's rule
#   writes, read from a target property); such an entry needs its <name>, and
#   DEPENDS names the targets that write those files.
#   ENCIPHERED files are enciphered with the model key at build time; their
#   default name is the basename with its extension replaced by ".obf". Entries
#   naming the same file share one copy of its contents.
#
# ORV_MODEL_KEY (cache): 32 or 64 hex digits, the AES-GCM key of ".obf"
#   entries. When empty, configuring generates a fresh random key and keeps it
#   in the cache, so one build tree enciphers and deciphers with one key.

set(ORV_MODEL_KEY "" CACHE STRING "AES-GCM key of enciphered models (32 or 64 hex digits; generated when empty)")
mark_as_advanced(ORV_MODEL_KEY)
if(ORV_MODEL_KEY STREQUAL "")
  execute_process(
    COMMAND od -An -tx1 -N16 /dev/urandom
    OUTPUT_VARIABLE orv_key_bytes
    RESULT_VARIABLE orv_key_rc)
  string(REGEX REPLACE "[^0-9a-f]" "" orv_key_bytes "${orv_key_bytes}")
  string(LENGTH "${orv_key_bytes}" orv_key_len)
  if(NOT orv_key_rc EQUAL 0 OR NOT orv_key_len EQUAL 32)
    message(FATAL_ERROR "Could not generate ORV_MODEL_KEY; set it with -DORV_MODEL_KEY=<32 hex digits>")
  endif()
  set(ORV_MODEL_KEY "${orv_key_bytes}" CACHE STRING
    "AES-GCM key of enciphered models (32 or 64 hex digits; generated when empty)" FORCE)
endif()
string(TOLOWER "${ORV_MODEL_KEY}" ORV_MODEL_KEY_LOWER)
if(NOT ORV_MODEL_KEY_LOWER MATCHES "^([0-9a-f][0-9a-f])+$")
  message(FATAL_ERROR "ORV_MODEL_KEY must be hex digits")
endif()
string(LENGTH "${ORV_MODEL_KEY_LOWER}" orv_key_len)
if(NOT orv_key_len EQUAL 32 AND NOT orv_key_len EQUAL 64)
  message(FATAL_ERROR "ORV_MODEL_KEY must be 32 or 64 hex digits (AES-128 or AES-256)")
endif()

# Splits `<name>=<path>` or `<path>` into an entry name and an absolute path.
function(_orv_embed_split item default_name_var path_var)
  if(item MATCHES "^([^=]+)=(.+)$")
    set(name "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
  else()
    set(name "")
    set(path "${item}")
  endif()
  if(path MATCHES "^\\$<")
    if(name STREQUAL "")
      message(FATAL_ERROR "orv_embed_files: ${item} needs an entry name")
    endif()
  else()
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(${default_name_var} "${name}" PARENT_SCOPE)
  set(${path_var} "${path}" PARENT_SCOPE)
endfunction()

function(orv_embed_files target)
  cmake_parse_arguments(ARG "" "NAME;NAMESPACE" "FILES;ENCIPHERED;DEPENDS" ${ARGN})
  if(NOT ARG_NAME)
    message(FATAL_ERROR "orv_embed_files(${target}): NAME is required")
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_embed)
  set(out_cc ${out_dir}/${ARG_NAME}.cc)
  set(args)
  set(deps)
  foreach(item ${ARG_FILES})
    _orv_embed_split("${item}" name path)
    if(name STREQUAL "")
      get_filename_component(name "${path}" NAME)
    endif()
    list(APPEND args "${name}=${path}")
    list(APPEND deps "${path}")
  endforeach()
  set(enciphered_paths)
  set(enciphered_files)
  foreach(item ${ARG_ENCIPHERED})
    _orv_embed_split("${item}" name path)
    if(name STREQUAL "")
      get_filename_component(name "${path}" NAME_WLE)
      set(name "${name}.obf")
    endif()
    # One file under several names is enciphered and embedded once.
    list(FIND enciphered_paths "${path}" seen)
    if(NOT seen EQUAL -1)
      list(GET enciphered_files ${seen} obf)
      list(APPEND args "${name}=${obf}")
      continue()
    endif()
    get_filename_component(obf_base "${name}" NAME)
    set(obf ${out_dir}/obf/${obf_base})
    list(APPEND enciphered_paths "${path}")
    list(APPEND enciphered_files "${obf}")
    add_custom_command(
      OUTPUT ${obf}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/obf
      COMMAND encipher_model ${path} ${obf}
      DEPENDS ${path} encipher_model ${ARG_DEPENDS}
      COMMENT "Enciphering ${name}"
      VERBATIM)
    list(APPEND args "${name}=${obf}")
    list(APPEND deps "${obf}")
  endforeach()
  add_custom_command(
    OUTPUT ${out_cc}
    COMMAND embed_files --table=${ARG_NAME} --namespace=${ARG_NAMESPACE}
            --out=${out_cc} ${args}
    DEPENDS ${deps} embed_files ${ARG_DEPENDS}
    COMMENT "Embedding table ${ARG_NAME}"
    VERBATIM)
  orv_library(${target} SRCS ${out_cc} DEPS util_embedded_embedded_files)
endfunction()

# orv_embed_spirv(<target> NAME <table> [NAMESPACE <ns>] [KEEP_NAMES]
#                 SHADERS <shader>...)
#   Compiles each GLSL compute shader to SPIR-V 1.0 (Vulkan 1.0 environment)
#   at build time and embeds the results in one table as orv_embed_files
#   does. A <shader> is `<glsl>` (the entry is named after it with ".comp"
#   replaced by ".spv") or `<entry>=<glsl>`, either followed by
#   `,<MACRO>=<value>` definitions, so one source gives several variants.
#   KEEP_NAMES compiles without optimisation, which would strip the variable
#   names that code binding descriptors by name reflects on.
function(orv_embed_spirv target)
  cmake_parse_arguments(ARG "KEEP_NAMES" "NAME;NAMESPACE" "SHADERS" ${ARGN})
  set(optimize -O)
  if(ARG_KEEP_NAMES)
    set(optimize -O0)
  endif()
  find_program(ORV_GLSLC glslc REQUIRED)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_spirv)
  set(files)
  foreach(item ${ARG_SHADERS})
    string(REPLACE "," ";" parts "${item}")
    list(POP_FRONT parts shader)
    set(defines)
    foreach(definition ${parts})
      list(APPEND defines -D${definition})
    endforeach()
    _orv_embed_split("${shader}" name path)
    if(name STREQUAL "")
      get_filename_component(name "${path}" NAME_WLE)
      set(name "${name}.spv")
    endif()
    set(spv ${out_dir}/${name})
    add_custom_command(
      OUTPUT ${spv}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${ORV_GLSLC} -fshader-stage=compute --target-env=vulkan1.0
              ${optimize} ${defines} ${path} -o ${spv}
      DEPENDS ${path}
      COMMENT "Compiling ${name}"
      VERBATIM)
    list(APPEND files ${spv})
  endforeach()
  orv_embed_files(${target} NAME ${ARG_NAME} NAMESPACE "${ARG_NAMESPACE}"
                  FILES ${files})
endfunction()

# orv_graph_templates(<encoder> OUT <var> TEMPLATES <name>... OPTIONS <lib>...)
#   Serializes the current folder's text graph templates <name>.pbtxt at
#   build time into <name>.inc (binary folder) with the template encoder
#   program <encoder>, linked with the options messages (<lib>...) that the
#   templates name so that their extensions parse; sets <var> to the .inc
#   files, which the subgraph's library lists among its sources.
function(orv_graph_templates encoder)
  cmake_parse_arguments(ARG "" "OUT" "TEMPLATES;OPTIONS" ${ARGN})
  add_executable(${encoder}
    ${CMAKE_SOURCE_DIR}/segmentation/encode_graph_template.cc)
  target_link_libraries(${encoder}
    framework_tool_template_parser framework_tool_calculator_graph_template_proto
    ${ARG_OPTIONS} absl::strings)
  set(outs)
  foreach(name ${ARG_TEMPLATES})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.inc)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${encoder} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pbtxt ${out}
      DEPENDS ${encoder} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.pbtxt
      COMMENT "Serializing the ${name} template"
      VERBATIM)
    list(APPEND outs ${out})
  endforeach()
  set(${ARG_OUT} ${outs} PARENT_SCOPE)
endfunction()
