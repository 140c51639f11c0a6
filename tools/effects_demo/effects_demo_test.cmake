# Runs effects_demo as a user would on a copy of a photograph and checks its
# PNGs, its profile files (read by profile_summary) and its exit codes.
# -DPROGRAM=<effects_demo> -DIMAGE=<grace_hopper.bmp> -DWORK_DIR=<scratch dir>
# -DSUMMARY=<profile_summary>
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# grace_hopper.bmp is public domain: U.S. Naval History and Heritage Command,
# photo NH 96919-KN.
file(COPY ${IMAGE} DESTINATION ${WORK_DIR})
set(photo ${WORK_DIR}/grace_hopper.bmp)

include(${CMAKE_CURRENT_LIST_DIR}/../program_test.cmake)

# The width and height in a PNG's header.
function(png_size path width_var height_var)
  file(READ ${path} header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 32 8 width_hex)
  string(SUBSTRING "${header}" 40 8 height_hex)
  math(EXPR width "0x${width_hex}")
  math(EXPR height "0x${height_hex}")
  set(${width_var} ${width} PARENT_SCOPE)
  set(${height_var} ${height} PARENT_SCOPE)
endfunction()

# Every effect in turn, with profiling: four PNGs of the photograph's size,
# each different, and the graph's profile and trace in the profile directory.
run(--out ${WORK_DIR}/out --profile ${WORK_DIR}/profile ${photo})
expect("exit code 0" rc EQUAL 0)
# Quiet by default: none of the library's info lines.
set(info_line "(^|\n)I[0-9][0-9][0-9][0-9] ")
expect("no info line of the library" NOT err MATCHES "${info_line}")
set(hashes)
foreach(effect blur replace relight all)
  set(png ${WORK_DIR}/out/grace_hopper_${effect}.png)
  expect("${effect}: the PNG is named on stdout" out MATCHES "grace_hopper_${effect}.png\n")
  expect("${effect}: the PNG exists" EXISTS ${png})
  if(EXISTS ${png})
    png_size(${png} width height)
    expect("${effect}: 512x600 (is ${width}x${height})" width EQUAL 512 AND height EQUAL 600)
    file(SHA256 ${png} hash)
    list(FIND hashes ${hash} seen)
    expect("${effect}: differs from the other effects" seen EQUAL -1)
    list(APPEND hashes ${hash})
  endif()
endforeach()
file(GLOB profiles ${WORK_DIR}/profile/*.binarypb)
expect("profile files in the profile directory" profiles)
# The default road segments with the GPU engine on Vulkan.
set(engine_nodes)
foreach(profile ${profiles})
  file(STRINGS ${profile} found REGEX "PelkarInferenceCalculator")
  list(APPEND engine_nodes ${found})
endforeach()
expect("the profiled graphs run the engine's inference node" engine_nodes)
expect("a track-event trace in the profile directory"
       EXISTS ${WORK_DIR}/profile/track_events.json)
if(EXISTS ${WORK_DIR}/profile/track_events.json)
  file(READ ${WORK_DIR}/profile/track_events.json trace LIMIT 200)
  expect("the trace is a JSON trace-event file" trace MATCHES "traceEvents")
endif()
# The effects were re-tuned in one graph: its profile names the engine's
# inference node with its calls and the frames it served.
set(demo_out "${out}")
execute_process(COMMAND ${SUMMARY} ${WORK_DIR}/profile/0.binarypb
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
expect("profile_summary: exit code 0" rc EQUAL 0)
expect("profile_summary: the engine's inference node was called"
       out MATCHES "PelkarInferenceCalculator +[0-9.]+ +[1-9]")
expect("profile_summary: the four frames" out MATCHES "\n4 frames. per frame")
set(out "${demo_out}")

# One effect, without profiling: one PNG, nothing else; --verbose shows the
# library's info lines.
# The GL road (-s): its graphs start at once, where lavapipe compiles the
# engine's kernels at a graph's first frame (minutes under the sanitizers).
run(--effect relight -s opengl --verbose -o ${WORK_DIR}/one ${photo})
expect("--effect relight: exit code 0" rc EQUAL 0)
expect("--verbose: the library's info lines" err MATCHES
       "${info_line}[^\n]*SetEffect completed in")
file(GLOB written RELATIVE ${WORK_DIR}/one ${WORK_DIR}/one/*)
expect("--effect relight: one PNG (${written})" written STREQUAL "grace_hopper_relight.png")

# An unreadable file fails with its reason; the others are still rendered.
# OpenCL, which this platform lacks, runs on OpenGL with the library's
# warning, which a quiet run shows too.
run(-e blur -s opencl -o ${WORK_DIR}/bad ${WORK_DIR}/missing.png ${photo})
expect("bad file: exit code 1" rc EQUAL 1)
expect("bad file: said" err MATCHES "effects_demo: [^\n]*missing.png: not a readable image")
expect("the library's warnings are shown" err MATCHES
       "(^|\n)W[0-9][0-9][0-9][0-9] [^\n]*OpenCL is not available")
expect("no info line with the warnings" NOT err MATCHES "${info_line}")
expect("bad file: the photograph is rendered" EXISTS ${WORK_DIR}/bad/grace_hopper_blur.png)

# All three effects with segmentation and relighting on OpenGL.
run(--effect all --gpu-api opengl -o ${WORK_DIR}/gl ${photo})
expect("--gpu-api opengl: exit code 0" rc EQUAL 0)
expect("--gpu-api opengl: the PNG" EXISTS ${WORK_DIR}/gl/grace_hopper_all.png)

# Usage errors.
foreach(args "" "--effect;sepia;${photo}" "--segmentation-api;metal;${photo}"
             "--gpu-api;metal;${photo}" "--frames;0;${photo}"
             "--frames;12x;${photo}" "-s;vulkan;-g;opengl;${photo}"
             "--bogus;${photo}")
  run(${args})
  expect("usage '${args}': exit code 2" rc EQUAL 2)
  expect("usage '${args}': usage shown" err MATCHES "Usage: effects_demo")
endforeach()
run(-s vulkan -g opengl ${photo})
expect("contradicting APIs: said" err MATCHES
       "--segmentation-api vulkan contradicts --gpu-api opengl")
run(--help)
expect("--help" rc EQUAL 0 AND out MATCHES "Usage: effects_demo")

file(REMOVE_RECURSE ${WORK_DIR})
