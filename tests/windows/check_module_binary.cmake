# Tarvex.mexw64 as MATLAB on Windows loads it:
#  - its export table names mexFunction and nothing else;
#  - it imports from libmx.dll and libmex.dll (both) and otherwise only from
#    Windows system DLLs: no libstdc++-6.dll, libgcc_s_seh-1.dll or
#    libwinpthread-1.dll, which a MATLAB installation does not have;
#  - no function makes a 32-byte (or 64-byte) aligned vector access relative
#    to the stack without aligning the stack first: Windows guarantees 16-byte
#    stack alignment only and GCC for MinGW does not realign for AVX spills,
#    so such an access faults on some calls and not others.
#  - the side utilities are compiled in (its symbol table holds them; they
#    are not exported, as the export check shows).
#   cmake -DMODULE=<Tarvex.mexw64> -DOBJDUMP=<x86_64-w64-mingw32-objdump> -DNM=<x86_64-w64-mingw32-nm>
#         -P check_module_binary.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/stack_alignment.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../host/utility_symbols.cmake")

foreach(var MODULE OBJDUMP NM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_module_binary.cmake: ${var} not set")
  endif()
endforeach()

function(objdump_output out)
  execute_process(COMMAND "${OBJDUMP}" ${ARGN} "${MODULE}" RESULT_VARIABLE status OUTPUT_VARIABLE text
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump ${ARGN} failed: ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(problems "")
objdump_output(headers -p)

# Exports: the rows of the name pointer table, "\t[   0] mexFunction" (made
# a list without the brackets, which CMake lists do not split inside).
set(exports "")
if(headers MATCHES "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[ *[0-9]+\\] [^\n]+\n)*)")
  string(REGEX REPLACE "[ \t]+\\[ *[0-9]+\\] ([^\n]+)\n" "\\1;" exports "${CMAKE_MATCH_1}")
  list(REMOVE_ITEM exports "")
endif()
if(NOT exports STREQUAL "mexFunction")
  string(APPEND problems "exports [${exports}], expected [mexFunction]\n")
endif()

# Imports: one "DLL Name:" line per imported DLL. Names compare case-blind, as
# the Windows loader does.
set(system_dlls kernel32.dll msvcrt.dll ucrtbase.dll advapi32.dll user32.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" rows "${headers}")
set(imports "")
foreach(row IN LISTS rows)
  string(SUBSTRING "${row}" 10 -1 dll)
  string(STRIP "${dll}" dll)
  list(APPEND imports "${dll}")
  string(TOLOWER "${dll}" lower)
  if(NOT lower MATCHES "^(libmx|libmex)\\.dll$" AND NOT lower IN_LIST system_dlls
     AND NOT lower MATCHES "^api-ms-win-crt-[a-z0-9-]+-l1-1-0\\.dll$")
    string(APPEND problems "imports ${dll}, which is neither the host's nor a Windows system DLL\n")
  endif()
endforeach()
foreach(host libmx.dll libmex.dll)
  if(NOT host IN_LIST imports)
    string(APPEND problems "does not import ${host} (imports: ${imports})\n")
  endif()
endforeach()

# Stack-relative aligned 32/64-byte moves (stack_alignment.cmake).
objdump_output(code -d --no-show-raw-insn)
tarvex_aligned_stack_accesses(stack_problems "${code}")
string(APPEND problems "${stack_problems}")

check_utility_symbols("${NM}" "${MODULE}" PE problems)

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
message(STATUS "${MODULE}: exports mexFunction only; imports ${imports}")
