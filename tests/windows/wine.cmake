# Shared by the wine test scripts: the environment of every wine process and
# the shutdown of the prefix's wineserver. Needs WINE64, WINESERVER, PREFIX.
foreach(var WINE64 WINESERVER PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${CMAKE_SCRIPT_MODE_FILE}: ${var} not set")
  endif()
endforeach()

# A prefix of the tests' own in the build tree, no debug channels, no
# Mono/Gecko installers, no display (the programs are console programs).
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})

# The Windows form of an absolute Unix path: the prefix maps / to Z:.
function(wine_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Runs a program under wine: <status_var> gets the exit status, <log_var> what
# it printed (stdout and stderr). The output goes through a file, not a pipe:
# the first wine process of a prefix starts wineserver and the Windows services,
# which keep its standard handles open until the server ends, and a pipe would
# make this wait for that.
function(run_wine status_var log_var log_file)
  execute_process(COMMAND "${WINE64}" ${ARGN} RESULT_VARIABLE status
                  INPUT_FILE /dev/null OUTPUT_FILE "${log_file}" ERROR_FILE "${log_file}" TIMEOUT 600)
  file(READ "${log_file}" log)
  set(${status_var} "${status}" PARENT_SCOPE)
  set(${log_var} "${log}" PARENT_SCOPE)
endfunction()

# Ends the prefix's wineserver and its processes and waits until it is gone,
# so that nothing outlives the test.
function(stop_wineserver)
  execute_process(COMMAND "${WINESERVER}" -k RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND "${WINESERVER}" -w RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
endfunction()
