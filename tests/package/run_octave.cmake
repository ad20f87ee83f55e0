# Runs an Octave script in a fresh octave-cli process, as a user's session
# would: the current folder, HOME and TMPDIR are a new temporary folder outside
# the checkout, no startup files are read and nothing is added to the path
# (the script is read with `source`, which leaves the path alone).
#   cmake -DOCTAVE=<octave-cli> -DSCRIPT=<script.m> -DNAME=<test name>
#         [-DTARVEX_...=<value>...] -P run_octave.cmake
# Every TARVEX_* variable is passed to the script in its environment. The
# temporary folder is removed when the script succeeds and kept otherwise.
cmake_minimum_required(VERSION 3.18)

foreach(var OCTAVE SCRIPT NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_octave.cmake: ${var} not set")
  endif()
endforeach()

if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(tmp "$ENV{TMPDIR}")
else()
  set(tmp "/tmp")
endif()
string(RANDOM LENGTH 10 suffix)
set(work "${tmp}/tarvex-${NAME}-${suffix}")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/home" "${work}/tmp")

set(environment HOME=${work}/home TMPDIR=${work}/tmp OCTAVE_HISTFILE=/dev/null
                # pkg install runs make with one job per core unless told.
                OMP_NUM_THREADS=6)
get_cmake_property(variables VARIABLES)
foreach(var IN LISTS variables)
  if(var MATCHES "^TARVEX_")
    list(APPEND environment "${var}=${${var}}")
  endif()
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env ${environment}
          "${OCTAVE}" --no-gui --norc --quiet --eval "source('${SCRIPT}')"
  WORKING_DIRECTORY "${work}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} failed (exit ${status}); its folder is kept: ${work}")
endif()
file(REMOVE_RECURSE "${work}")
