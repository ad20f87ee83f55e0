# The Windows module unloaded as hosts unload it, under wine:
# tarvex_unload_run.exe with its exit function, with FreeLibrary alone, and at
# process exit (see tarvex_unload_run.cpp); a hang ends in the test's time-out.
#   cmake -DWINE64=... -DWINESERVER=... -DPREFIX=... -DWINDOWS_BIN=... -DWINDOWS_MODULE=... -DWORK_DIR=...
#         -P unload.cmake
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")
foreach(var WINDOWS_BIN WINDOWS_MODULE WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "unload.cmake: ${var} not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK_DIR}")
wine_path(module "${WINDOWS_MODULE}")
set(problems "")
foreach(mode exit-function close exit)
  run_wine(status log "${WORK_DIR}/unload-${mode}.log" "${WINDOWS_BIN}/tarvex_unload_run.exe" "${module}" ${mode})
  message("${log}")
  if(NOT status STREQUAL "0" OR NOT log MATCHES "${mode}: passed")
    string(APPEND problems "tarvex_unload_run.exe ${mode}: exit ${status}\n")
  endif()
endforeach()
stop_wineserver()
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${problems}")
endif()
