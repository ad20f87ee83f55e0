# Creates a fresh wine prefix for the tests of the Windows module (the first
# start of wine in a prefix takes the longest).
#   cmake -DWINE64=... -DWINESERVER=... -DPREFIX=<dir> -P wine_prefix.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/wine.cmake")

stop_wineserver()  # of an earlier run in the same prefix
file(REMOVE_RECURSE "${PREFIX}")
run_wine(status output "${PREFIX}.log" wineboot.exe --init)
stop_wineserver()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "wineboot --init in ${PREFIX} failed (${status}):\n${output}")
endif()
if(NOT IS_SYMLINK "${PREFIX}/dosdevices/z:")
  message(FATAL_ERROR "the wine prefix ${PREFIX} has no drive Z: for the build tree:\n${output}")
endif()
message(STATUS "wine prefix ready: ${PREFIX}")
