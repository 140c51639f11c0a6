# Runs effects_demo's benchmark for one effect on one road, briefly, and
# checks its table: the pipeline's creation time, then the first frame's
# time, the median and 90th percentile and the frames per second.
# -DPROGRAM=<effects_demo> -DIMAGE=<grace_hopper.bmp>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../program_test.cmake)

run(--benchmark --frames 1 --effect blur -s opengl ${IMAGE})
expect("exit code 0" rc EQUAL 0)
expect("the creation time" out MATCHES "(^|\n)pipeline created in [0-9.]+ ms\n")
expect("the columns" out MATCHES
       "\neffect +road +first ms +median ms +p90 ms +fps\n")
set(number "[0-9]+\\.[0-9]")
expect("one row, four figures" out MATCHES
       "\nblur +opengl +${number} +${number} +${number} +${number}\n")
