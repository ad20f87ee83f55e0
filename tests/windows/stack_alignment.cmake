# tarvex_aligned_stack_accesses(<out var> <objdump -d text>)
# Sets <out var> to one line per function of the disassembly that makes a
# 32-byte (or 64-byte) aligned vector access (vmovapd, vmovaps, vmovdqa, ...
# with a ymm or zmm register) relative to rsp or rbp without aligning rsp to
# 32 bytes or more itself, followed by those instructions; empty when there
# is none. Windows guarantees 16-byte stack alignment only, so such an access
# faults on some calls and not others.
function(tarvex_aligned_stack_accesses out code)
  string(REPLACE "[" "(" code "${code}")
  string(REPLACE "]" ")" code "${code}")
  string(REGEX MATCHALL
    "\n[0-9a-f]+ <[^>\n]+>:|\n[^\n]*vmov(aps|apd|dqa|dqa32|dqa64|ntps|ntpd|ntdq)[ \t][^\n]*%[yz]mm[^\n]*\\(%r[sb]p[,)][^\n]*|\n[^\n]*vmov(aps|apd|dqa|dqa32|dqa64|ntps|ntpd|ntdq)[ \t][^\n]*\\(%r[sb]p[,)][^\n]*%[yz]mm[^\n]*|\n[^\n]*and +\\$0xf+[ec]0,%rsp"
    rows "${code}")
  set(problems "")
  set(function "")
  set(aligned_stack OFF)
  set(pending "")
  macro(flush_function)
    if(pending AND NOT aligned_stack)
      string(APPEND problems "${function} makes aligned wide vector accesses to the stack:${pending}\n")
    endif()
    set(pending "")
    set(aligned_stack OFF)
  endmacro()
  foreach(row IN LISTS rows)
    string(STRIP "${row}" row)
    if(row MATCHES "^[0-9a-f]+ <([^>]+)>:$")
      flush_function()
      set(function "${CMAKE_MATCH_1}")
    elseif(row MATCHES "^[^\n]*and +\\$0xf+[ec]0,%rsp")
      set(aligned_stack ON)
    else()
      string(APPEND pending "\n    ${row}")
    endif()
  endforeach()
  flush_function()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()
