# Runs one libFuzzer target for a bounded time from the committed seeds.
#
#   cmake -DFUZZER=<program> -DSEEDS=<seed corpus dir> -DWORK_DIR=<dir> -DSECONDS=<n> -P run_fuzzer.cmake
#
# New inputs go to WORK_DIR/corpus (the committed seeds are only read);
# a finding is written to WORK_DIR/artifacts/ and fails the run. The number of
# executions is printed from the fuzzer's final statistics.
cmake_minimum_required(VERSION 3.18)

foreach(var FUZZER SEEDS WORK_DIR SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}/corpus" "${WORK_DIR}/artifacts")
file(MAKE_DIRECTORY "${WORK_DIR}/corpus" "${WORK_DIR}/artifacts")

set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=4096 -max_len=8192
    -print_final_stats=1 "-artifact_prefix=${WORK_DIR}/artifacts/"
    "${WORK_DIR}/corpus" "${SEEDS}"
  RESULT_VARIABLE status
  ERROR_VARIABLE log)
file(WRITE "${WORK_DIR}/fuzzer.log" "${log}")

# The fuzzer's progress lines are many; keep the statistics and any report.
string(REGEX MATCHALL "stat::[a-z_]+: *[0-9]+" stats "${log}")
string(REPLACE ";" "\n" stats "${stats}")
file(GLOB findings "${WORK_DIR}/artifacts/*")
if(NOT status EQUAL 0 OR findings)
  string(LENGTH "${log}" length)
  if(length GREATER 20000)
    math(EXPR start "${length} - 20000")
    string(SUBSTRING "${log}" ${start} -1 log)
  endif()
  message("...\n${log}")
  message(FATAL_ERROR "fuzzer finding (exit ${status}); input(s): ${findings}; log: ${WORK_DIR}/fuzzer.log")
endif()
message("${stats}")
