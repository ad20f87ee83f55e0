# The stack check of tests/windows (stack_alignment.cmake) and the assembler
# option of the MinGW-w64 AVX2 unit (build/instruction_sets.cmake), on a probe
# that spills a ymm register with aligned moves:
#  - assembled as it stands, the check must report the probe's function
#    (the check bites);
#  - assembled with -Wa,-muse-unaligned-vector-move, the check must find
#    nothing (the option turns the moves into unaligned ones).
#   cmake -DCXX=<x86_64-w64-mingw32-g++-posix> -DOBJDUMP=<x86_64-w64-mingw32-objdump>
#         -DPROBE=<aligned_spill_probe.s> -DWORK_DIR=... -P stack_alignment_probe.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/../windows/stack_alignment.cmake")
foreach(var CXX OBJDUMP PROBE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stack_alignment_probe.cmake: ${var} not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")

function(probe_problems out object)
  execute_process(COMMAND "${CXX}" -c -x assembler ${ARGN} "${PROBE}" -o "${WORK_DIR}/${object}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "assembling the probe (${ARGN}) failed: ${errors}")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${WORK_DIR}/${object}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE code ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump of the probe failed: ${errors}")
  endif()
  tarvex_aligned_stack_accesses(problems "${code}")
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

probe_problems(plain plain.obj)
if(NOT plain MATCHES "tarvex_probe_aligned_spill makes aligned wide vector accesses to the stack")
  message(FATAL_ERROR "the stack check misses the probe's aligned ymm spill (found: ${plain})")
endif()
probe_problems(unaligned unaligned.obj -Wa,-muse-unaligned-vector-move)
if(NOT unaligned STREQUAL "")
  message(FATAL_ERROR "with -muse-unaligned-vector-move the probe still has aligned stack accesses:\n${unaligned}")
endif()
message(STATUS "the stack check reports the probe as assembled:\n${plain}"
               "and finds nothing once the assembler turns aligned moves into unaligned ones")
