# Registers the cases of one GoogleTest program with CTest. CTest runs this
# before every run, from the program's include file (orv_gtest_shards in
# orv.cmake), so the cases are those of the program as last built.
#
# By default the cases run as shards: shard i of N is one process running the
# program's cases i, i + N, i + 2N, ... (GoogleTest's own sharding), named
# <program>/<i>. A process per case would pay the sanitizers' start-up and
# exit scans, and a GPU case also the driver's start-up, for every case.
# A failing shard's output names each failed case ("[  FAILED  ] Suite.Case"),
# or, for a crash or a hang, ends at the case that was running.
#
# With ORV_TEST_CASES set in the environment, every case is a test of its
# own, named Suite.Case, so that `ORV_TEST_CASES=1 ctest -R Suite.Case` runs
# one case by name.
#
# Set by the include file: ORV_PROGRAM (the program's path), ORV_NAME,
# ORV_LABEL, ORV_ENVIRONMENT (a list of VAR=value), ORV_CASES_PER_SHARD,
# ORV_TIMEOUT (seconds a shard or case may run),
# ORV_LIST_FILE (the cached list of cases) and ORV_RESULTS_DIR (each shard
# writes its GoogleTest XML report there, which scripts/test.sh counts; empty
# for none).

if(NOT EXISTS "${ORV_PROGRAM}")
  add_test("${ORV_NAME}_NOT_BUILT" "${ORV_NAME}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${ORV_LIST_FILE}" OR
   NOT "${ORV_LIST_FILE}" IS_NEWER_THAN "${ORV_PROGRAM}")
  # Every case, whatever GTEST_FILTER says: the list is kept between runs.
  execute_process(COMMAND "${ORV_PROGRAM}" --gtest_list_tests "--gtest_filter=*"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
    TIMEOUT 120)
  if(NOT result EQUAL 0)
    # A program that cannot list its cases fails as one test, with its output.
    file(REMOVE "${ORV_LIST_FILE}")
    add_test("${ORV_NAME}_LIST_FAILED" "${ORV_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  # "Suite." (possibly followed by "  # TypeParam = ..."), then "  Case"
  # lines (possibly followed by "  # GetParam() = ...").
  string(REPLACE "\n" ";" lines "${listing}")
  set(cases "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*\\.)")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ #]+)")
      set(case "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "^DISABLED_|/DISABLED_" AND
         NOT case MATCHES "^DISABLED_")
        string(APPEND cases "${suite}${case}\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${ORV_LIST_FILE}" "${cases}")
endif()

file(STRINGS "${ORV_LIST_FILE}" cases)
list(LENGTH cases count)
if(count EQUAL 0)
  return()
endif()

set(labels "")
if(ORV_LABEL)
  set(labels LABELS "${ORV_LABEL}")
endif()

if(DEFINED ENV{ORV_TEST_CASES})
  foreach(case IN LISTS cases)
    add_test("${case}" "${ORV_PROGRAM}" "--gtest_filter=${case}")
    set_tests_properties("${case}" PROPERTIES
      ENVIRONMENT "${ORV_ENVIRONMENT}" TIMEOUT ${ORV_TIMEOUT} ${labels})
  endforeach()
  return()
endif()

math(EXPR shards "(${count} + ${ORV_CASES_PER_SHARD} - 1) / ${ORV_CASES_PER_SHARD}")
math(EXPR last "${shards} - 1")
foreach(index RANGE ${last})
  set(name "${ORV_NAME}/${index}")
  set(report "")
  if(ORV_RESULTS_DIR)
    set(report ";GTEST_OUTPUT=xml:${ORV_RESULTS_DIR}/${ORV_NAME}.${index}.xml")
  endif()
  add_test("${name}" "${ORV_PROGRAM}")
  set_tests_properties("${name}" PROPERTIES
    ENVIRONMENT "${ORV_ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}${report}"
    TIMEOUT ${ORV_TIMEOUT} ${labels})
endforeach()
