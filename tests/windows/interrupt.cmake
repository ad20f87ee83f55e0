# Ctrl-C of the Windows module under wine: tarvex_interrupt_run.exe loads the
# stand-in libut.dll, as MATLAB has it loaded, and presses Ctrl-C into long
# calls (see tarvex_interrupt_run.cpp).
#   cmake -DWINE64=... -DWINESERVER=... -DPREFIX=... -DWINDOWS_BIN=... -DWINDOWS_MODULE=... -DWORK_DIR=...
#         -P interrupt.cmake
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
foreach(var WINDOWS_BIN WINDOWS_MODULE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "interrupt.cmake: ${var} not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")
wine_path(module "${WINDOWS_MODULE}")
run_wine(status log "${WORK_DIR}/interrupt.log" "${WINDOWS_BIN}/tarvex_interrupt_run.exe" "${module}")
stop_wineserver()
message("${log}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "tarvex_interrupt_run.exe exit ${status}")
endif()
