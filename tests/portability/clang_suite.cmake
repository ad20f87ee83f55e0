# The second compiler: builds the source tree again with clang++ (warnings as
# errors in our sources, the headers of Boost, GoogleTest and the like as
# system headers), runs that tree's engine and gateway tests, and compares the
# outputs of its Tarvex.mexa64 with those of this build's module byte for
# byte: the stand-in host's case table (also checked against the cases'
# expectations) and the option calls (every method, with f, one and several
# threads), all through this build's runner, so the module is all that
# differs. With OCTAVE_CLI, make_tarvex builds the Octave module through
# mkoctfile with CXX set to clang++, and octave_matlab_build_test compares it
# with this build's Tarvex.mexa64.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DC_COMPILER=<clang> -DCXX_COMPILER=<clang++>
#         -DJOBS=<n> -DMAKE_CASES=... -DMAKE_OPTION_CASES=... -DRUNNER=... -DCHECKER=... -DMODULE=...
#         -DREADELF=... [-DOCTAVE_CLI=... -DMATLAB_DIR=... -DOCTAVE_TEST_DIR=...] -P clang_suite.cmake
cmake_minimum_required(VERSION 3.18)

foreach(var SOURCE_DIR BINARY_DIR GENERATOR C_COMPILER CXX_COMPILER JOBS MAKE_CASES MAKE_OPTION_CASES RUNNER
            CHECKER MODULE READELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "clang_suite.cmake: ${var} not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "clang build: ${what} failed (${status})")
  endif()
endfunction()

# A binary made by clang names it in its .comment section (the C runtime's
# start files add GCC's line in either case).
function(require_clang_made file)
  execute_process(COMMAND "${READELF}" -p .comment "${file}" OUTPUT_VARIABLE comment RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT comment MATCHES "clang version")
    message(FATAL_ERROR "${file} was not compiled by clang (.comment: ${comment})")
  endif()
endfunction()

# ---- The tree with clang ---------------------------------------------------------
set(clang_out "${BINARY_DIR}/out")
run_step(configure
  "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DTARVEX_NESTED=ON -DTARVEX_WERROR=ON -DTARVEX_WITH_OCTAVE=OFF -DTARVEX_WITH_WINDOWS=OFF
    "-DTARVEX_OUT_DIR=${clang_out}")
run_step(build "${CMAKE_COMMAND}" --build "${BINARY_DIR}" -j "${JOBS}")
set(clang_module "${clang_out}/Tarvex.mexa64")
require_clang_made("${clang_module}")

# Every test of that tree but those of other hosts and nested tools.
execute_process(
  COMMAND "${CMAKE_CTEST_COMMAND}" --output-on-failure --no-tests=error -j "${JOBS}"
          -LE "^(slow|octave|windows|valgrind|fuzz|sanitizers|clang)$"
  WORKING_DIRECTORY "${BINARY_DIR}"
  RESULT_VARIABLE ctest_status)
if(NOT ctest_status EQUAL 0)
  message(FATAL_ERROR "clang build: its tests failed (ctest ${ctest_status})")
endif()

# ---- The same bytes as this build's module ------------------------------------------
set(work "${BINARY_DIR}/same_outputs")
file(REMOVE_RECURSE "${work}")
set(case_sets table options)
set(table_generator "${MAKE_CASES}")
set(options_generator "${MAKE_OPTION_CASES}")
set(failures "")
set(different "")
set(compared 0)
foreach(case_set IN LISTS case_sets)
  file(MAKE_DIRECTORY "${work}/${case_set}/this" "${work}/${case_set}/clang")
  execute_process(COMMAND "${${case_set}_generator}" "${work}/${case_set}/cases" RESULT_VARIABLE status
                  OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${${case_set}_generator} failed (${status})")
  endif()
  file(STRINGS "${work}/${case_set}/cases/cases.txt" stems)
  list(LENGTH stems ${case_set}_count)
  foreach(stem IN LISTS stems)
    foreach(build this clang)
      if(build STREQUAL "this")
        set(module "${MODULE}")
      else()
        set(module "${clang_module}")
      endif()
      set(out_file "${work}/${case_set}/${build}/${stem}.out")
      execute_process(COMMAND "${RUNNER}" "${module}" "${work}/${case_set}/cases/${stem}.case" "${out_file}"
                      RESULT_VARIABLE status ERROR_VARIABLE stderr)
      if(NOT status STREQUAL "0")
        string(APPEND failures "${build} module, ${case_set}/${stem}: tarvex_run exit ${status}: ${stderr}\n")
      endif()
    endforeach()
    math(EXPR compared "${compared} + 1")
    set(this_file "${work}/${case_set}/this/${stem}.out")
    set(clang_file "${work}/${case_set}/clang/${stem}.out")
    if(NOT EXISTS "${this_file}" OR NOT EXISTS "${clang_file}")
      list(APPEND different "${case_set}/${stem} (missing)")
      continue()
    endif()
    file(READ "${this_file}" this_bytes HEX)
    file(READ "${clang_file}" clang_bytes HEX)
    if(NOT this_bytes STREQUAL clang_bytes)
      list(APPEND different "${case_set}/${stem}")
    endif()
  endforeach()
endforeach()

execute_process(COMMAND "${CHECKER}" "${work}/table/cases" "${work}/table/clang"
                RESULT_VARIABLE status OUTPUT_VARIABLE report)
message("clang module, the table against its expectations: ${report}")
if(NOT status EQUAL 0)
  string(APPEND failures "the clang module's outputs are not as the cases expect (tarvex_check_outputs exit ${status})\n")
endif()
list(LENGTH different different_count)
if(different_count GREATER 0)
  list(JOIN different "\n  " listed)
  string(APPEND failures "${different_count} of ${compared} outputs of the clang module differ from ${MODULE}:\n  ${listed}\n")
endif()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "${compared} outputs of the clang-built module byte for byte the same as ${MODULE}'s "
               "(${table_count} table calls, ${options_count} option calls)")

# ---- The Octave module through mkoctfile with clang ------------------------------------
if(NOT DEFINED OCTAVE_CLI)
  message(STATUS "no Octave in this build: the clang-built Octave module is not compared")
  return()
endif()
set(octave_dir "${BINARY_DIR}/octave")
set(ENV{CXX} "${CXX_COMPILER}")
set(ENV{OCTAVE_HISTFILE} /dev/null)
file(MAKE_DIRECTORY "${octave_dir}/work")
run_step("make_tarvex with CXX=${CXX_COMPILER}"
  "${OCTAVE_CLI}" --no-gui --norc --quiet
    --eval "addpath('${MATLAB_DIR}'), make_tarvex([], '${octave_dir}/module')")
require_clang_made("${octave_dir}/module/Tarvex.mex")
unset(ENV{CXX})
set(ENV{TARVEX_MODULE_DIR} "${octave_dir}/module")
set(ENV{TARVEX_MATLAB_DIR} "${MATLAB_DIR}")
set(ENV{TARVEX_WORK_DIR} "${octave_dir}/work")
set(ENV{TARVEX_RUNNER} "${RUNNER}")
set(ENV{TARVEX_MEXA64} "${MODULE}")
run_step("octave_matlab_build_test on the clang-built Octave module"
  "${OCTAVE_CLI}" --no-gui --norc --quiet
    --eval "addpath('${OCTAVE_TEST_DIR}'), tarvex_run_test('octave_matlab_build_test')")
message(STATUS "the Octave module built with clang through mkoctfile gives ${MODULE}'s bytes")
