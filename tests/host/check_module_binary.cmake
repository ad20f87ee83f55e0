# The module as MATLAB loads it: mexFunction (version node MEX) is its only
# defined dynamic symbol, it needs nothing beyond the host's libmx/libmex
# and the C library's own objects (libstdc++ and libgcc are linked in) and
# names no RPATH or RUNPATH to find them; the side utilities are in it as
# local symbols.
#   cmake -DMODULE=<Tarvex.mexa64> -DREADELF=<readelf> -DNM=<nm> -P check_module_binary.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/utility_symbols.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/search_path.cmake")

function(readelf_output out)
  execute_process(COMMAND "${READELF}" ${ARGN} "${MODULE}" RESULT_VARIABLE status OUTPUT_VARIABLE text
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed: ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")

# Defined dynamic symbols: every row whose section index is not UND. The
# version definition MEX itself shows as an ABS entry named MEX.
readelf_output(symbols --dyn-syms -W)
string(REPLACE "\n" ";" lines "${symbols}")
set(defined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +[A-Z_]+ +[A-Z_]+ +[A-Z_]+ +([A-Z0-9]+) +([^ ]+)")
    set(section "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(NOT section STREQUAL "UND" AND NOT (section STREQUAL "ABS" AND name MATCHES "^MEX(@@MEX)?$"))
      list(APPEND defined "${name}")
    endif()
  endif()
endforeach()
if(NOT defined STREQUAL "mexFunction@@MEX")
  string(APPEND problems "defined dynamic symbols are [${defined}], expected [mexFunction@@MEX]\n")
endif()

readelf_output(dynamic -d -W)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed_rows "${dynamic}")
set(needed "")
foreach(row IN LISTS needed_rows)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${row}")
  list(APPEND needed "${library}")
  if(NOT library MATCHES "^(libmx\\.so|libmex\\.so|libc\\.so\\.6|libm\\.so\\.6|ld-linux-x86-64\\.so\\.2)$")
    string(APPEND problems "needs ${library}\n")
  endif()
endforeach()
foreach(host libmx.so libmex.so)
  if(NOT host IN_LIST needed)
    string(APPEND problems "does not need ${host} (needed: ${needed})\n")
  endif()
endforeach()

readelf_output(versions -V -W)
string(REGEX MATCHALL "(GLIBCXX|CXXABI|GCC)_[0-9.]+" cxx_versions "${versions}")
if(cxx_versions)
  list(REMOVE_DUPLICATES cxx_versions)
  string(APPEND problems "needs C++ runtime versions: ${cxx_versions}\n")
endif()
if(NOT versions MATCHES "Name: MEX")
  string(APPEND problems "no version definition MEX\n")
endif()

check_no_search_path("${READELF}" "${MODULE}" problems)
check_utility_symbols("${NM}" "${MODULE}" ELF problems)

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
message(STATUS "${MODULE}: exports mexFunction@@MEX only; needs ${needed}, with no search path")
