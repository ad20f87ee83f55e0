# Writes the case table, runs tarvex_run on every case and checks the outputs.
#   cmake -DMAKE_CASES=... -DRUNNER=... -DCHECKER=... -DMODULE=... -DWORK_DIR=...
#         [-DLAUNCHER=<program that runs RUNNER, e.g. wine>] -P run_cases.cmake
cmake_minimum_required(VERSION 3.18)

foreach(var MAKE_CASES RUNNER CHECKER MODULE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_cases.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/out")
execute_process(COMMAND "${MAKE_CASES}" "${WORK_DIR}/cases" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tarvex_make_cases failed (${status})")
endif()

file(STRINGS "${WORK_DIR}/cases/cases.txt" stems)
set(failures "")
foreach(stem IN LISTS stems)
  execute_process(
    COMMAND ${LAUNCHER} "${RUNNER}" "${MODULE}" "${WORK_DIR}/cases/${stem}.case" "${WORK_DIR}/out/${stem}.out"
    RESULT_VARIABLE status ERROR_VARIABLE stderr)
  if(NOT status STREQUAL "0")
    string(APPEND failures "${stem}: runner exit ${status}: ${stderr}\n")
  endif()
endforeach()

execute_process(COMMAND "${CHECKER}" "${WORK_DIR}/cases" "${WORK_DIR}/out" RESULT_VARIABLE status
                OUTPUT_VARIABLE report)
message("${report}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "runner failures:\n${failures}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "outputs not as the cases expect (tarvex_check_outputs exit ${status})")
endif()
