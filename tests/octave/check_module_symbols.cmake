# Tarvex.mex as Octave loads it: mexFunction is its only defined dynamic
# symbol, and the side utilities are in it as local symbols.
#   cmake -DMODULE=<Tarvex.mex> -DNM=<nm> -P check_module_symbols.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/../host/utility_symbols.cmake")

set(problems "")
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}" RESULT_VARIABLE status OUTPUT_VARIABLE dynamic
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  string(APPEND problems "nm -D failed: ${errors}\n")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" rows "${dynamic}")
set(defined "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${row}")
  if(NOT name MATCHES "^MEX$")  # the version definition
    list(APPEND defined "${name}")
  endif()
endforeach()
if(NOT defined MATCHES "^mexFunction(@@MEX)?$")
  string(APPEND problems "defined dynamic symbols are [${defined}], expected [mexFunction]\n")
endif()
check_utility_symbols("${NM}" "${MODULE}" ELF problems)

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
message(STATUS "${MODULE}: exports mexFunction only; carries the side utilities")
