# The same calls through the Linux module (tarvex_run, one process per call)
# and the Windows module (under wine: tarvex_run_batch.exe, one process per
# case set, and tarvex_run.exe itself for one good and one bad call): every
# output file must be byte for byte the same on both systems (gradients and f
# as raw doubles, error identifiers and messages as text). The case sets are
# the shared table (tarvex_make_cases; the Windows outputs are also checked
# against the cases' expectations by tarvex_check_outputs) and the option calls
# (tarvex_option_cases).
#   cmake -DMAKE_CASES=... -DMAKE_OPTION_CASES=... -DRUNNER=... -DMODULE=... -DCHECKER=...
#         -DWINDOWS_BIN=<dir of tarvex_run.exe, tarvex_run_batch.exe, the host DLLs>
#         -DWINDOWS_MODULE=<Tarvex.mexw64> -DWINE64=... -DWINESERVER=... -DPREFIX=...
#         -DWORK_DIR=... -P same_outputs.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
foreach(var MAKE_CASES MAKE_OPTION_CASES RUNNER MODULE CHECKER WINDOWS_BIN WINDOWS_MODULE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "same_outputs.cmake: ${var} not set")
  endif()
endforeach()

set(case_sets table options)
set(table_generator "${MAKE_CASES}")
set(options_generator "${MAKE_OPTION_CASES}")
set(failures "")

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(case_set IN LISTS case_sets)
  file(MAKE_DIRECTORY "${WORK_DIR}/${case_set}/linux" "${WORK_DIR}/${case_set}/windows")
  execute_process(COMMAND "${${case_set}_generator}" "${WORK_DIR}/${case_set}/cases" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${${case_set}_generator} failed (${status})")
  endif()
  file(STRINGS "${WORK_DIR}/${case_set}/cases/cases.txt" ${case_set}_stems)
  foreach(stem IN LISTS ${case_set}_stems)
    execute_process(COMMAND "${RUNNER}" "${MODULE}" "${WORK_DIR}/${case_set}/cases/${stem}.case"
                            "${WORK_DIR}/${case_set}/linux/${stem}.out"
                    RESULT_VARIABLE status ERROR_VARIABLE stderr)
    if(NOT status STREQUAL "0")
      string(APPEND failures "Linux ${case_set}/${stem}: tarvex_run exit ${status}: ${stderr}\n")
    endif()
  endforeach()
endforeach()

# The first good and the first bad call of the table for tarvex_run.exe.
set(single_stems "")
foreach(kind ok error)
  foreach(stem IN LISTS table_stems)
    file(STRINGS "${WORK_DIR}/table/cases/${stem}.case" expect REGEX "^expect " LIMIT_COUNT 1)
    if(expect MATCHES "^expect ${kind}")
      list(APPEND single_stems "${stem}")
      break()
    endif()
  endforeach()
endforeach()
list(LENGTH single_stems single_count)
if(NOT single_count EQUAL 2)
  message(FATAL_ERROR "the case table lacks a good or a bad call (found: ${single_stems})")
endif()

wine_path(module "${WINDOWS_MODULE}")
foreach(case_set IN LISTS case_sets)
  wine_path(case_dir "${WORK_DIR}/${case_set}/cases")
  wine_path(out_dir "${WORK_DIR}/${case_set}/windows")
  run_wine(status log "${WORK_DIR}/${case_set}/windows.log"
           "${WINDOWS_BIN}/tarvex_run_batch.exe" "${module}" "${case_dir}" "${out_dir}")
  message("Windows, ${case_set}: ${log}")
  if(NOT status STREQUAL "0")
    string(APPEND failures "Windows ${case_set}: tarvex_run_batch.exe exit ${status}\n")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}/single/windows")
foreach(stem IN LISTS single_stems)
  wine_path(case_file "${WORK_DIR}/table/cases/${stem}.case")
  wine_path(out_file "${WORK_DIR}/single/windows/${stem}.out")
  run_wine(status log "${WORK_DIR}/single/windows/${stem}.log"
           "${WINDOWS_BIN}/tarvex_run.exe" "${module}" "${case_file}" "${out_file}")
  if(NOT status STREQUAL "0")
    string(APPEND failures "Windows ${stem}: tarvex_run.exe exit ${status}: ${log}\n")
  endif()
endforeach()
stop_wineserver()

# Byte for byte, in this process (a compare_files process per file would cost
# more than the whole wine run).
set(compared 0)
set(different "")
function(compare_output linux_file windows_file label)
  if(NOT EXISTS "${linux_file}" OR NOT EXISTS "${windows_file}")
    set(different "${different};${label} (missing)" PARENT_SCOPE)
    return()
  endif()
  file(READ "${linux_file}" linux_bytes HEX)
  file(READ "${windows_file}" windows_bytes HEX)
  if(NOT linux_bytes STREQUAL windows_bytes)
    set(different "${different};${label}" PARENT_SCOPE)
  endif()
endfunction()
foreach(case_set IN LISTS case_sets)
  foreach(stem IN LISTS ${case_set}_stems)
    math(EXPR compared "${compared} + 1")
    compare_output("${WORK_DIR}/${case_set}/linux/${stem}.out" "${WORK_DIR}/${case_set}/windows/${stem}.out" "${case_set}/${stem}")
  endforeach()
endforeach()
foreach(stem IN LISTS single_stems)
  math(EXPR compared "${compared} + 1")
  compare_output("${WORK_DIR}/table/linux/${stem}.out" "${WORK_DIR}/single/windows/${stem}.out"
                 "tarvex_run.exe ${stem}")
endforeach()
list(REMOVE_ITEM different "")

execute_process(COMMAND "${CHECKER}" "${WORK_DIR}/table/cases" "${WORK_DIR}/table/windows"
                RESULT_VARIABLE status OUTPUT_VARIABLE report)
message("Windows outputs of the table against its expectations: ${report}")
if(NOT status EQUAL 0)
  string(APPEND failures "Windows outputs not as the cases expect (tarvex_check_outputs exit ${status})\n")
endif()

list(LENGTH different different_count)
if(different_count GREATER 0)
  list(JOIN different "\n  " listed)
  string(APPEND failures "${different_count} of ${compared} Windows outputs differ from the Linux ones:\n  ${listed}\n")
endif()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH table_stems table_count)
list(LENGTH options_stems options_count)
message(STATUS "${compared} Windows outputs byte for byte the same as the Linux ones "
               "(${table_count} table calls, ${options_count} option calls, ${single_count} through tarvex_run.exe)")
