# Unpacks the MATLAB release archive and checks it:
#   - it holds exactly the folder tarvex-<version>/ with README.md, the modules
#     (Tarvex.mexa64, and Tarvex.mexw64 unless WITH_WINDOWS is OFF) and every
#     .m file of matlab/ but make_tarvex.m; each the same as in the build
#     (Tarvex.m with the version line it ships with);
#   - its tarvex_selftest passes in Octave with the Octave module in front of
#     it, and reports a wrong module (archive_selftest.m);
#   - its Linux module names no RPATH or RUNPATH and passes every case of the
#     stand-in host's table.
#   cmake -DARCHIVE=... -DVERSION=... -DSOURCE_DIR=... -DMODULE_DIR=... -DWITH_WINDOWS=ON|OFF
#         -DOCTAVE=... -DMAKE_CASES=... -DRUNNER=... -DCHECKER=... -DREADELF=... -DWORK_DIR=...
#         -P check_matlab_archive.cmake
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/../host/search_path.cmake")
foreach(var ARCHIVE VERSION SOURCE_DIR MODULE_DIR WITH_WINDOWS OCTAVE MAKE_CASES RUNNER CHECKER READELF WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_matlab_archive.cmake: ${var} not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/unpacked")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${ARCHIVE}"
                WORKING_DIRECTORY "${WORK_DIR}/unpacked" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${ARCHIVE} (${status})")
endif()

# What it should hold, from the matlab/ folder as it is now.
set(folder "tarvex-${VERSION}")
set(root "${WORK_DIR}/unpacked/${folder}")
file(GLOB mFiles RELATIVE "${SOURCE_DIR}/matlab" "${SOURCE_DIR}/matlab/*.m")
list(REMOVE_ITEM mFiles make_tarvex.m)
set(modules Tarvex.mexa64)
if(WITH_WINDOWS)
  list(APPEND modules Tarvex.mexw64)
endif()
set(expected "${folder}")
foreach(name README.md ${modules} ${mFiles})
  list(APPEND expected "${folder}/${name}")
endforeach()
list(SORT expected)
file(GLOB_RECURSE actual RELATIVE "${WORK_DIR}/unpacked" LIST_DIRECTORIES true "${WORK_DIR}/unpacked/*")
list(SORT actual)
if(NOT actual STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${ARCHIVE} does not hold the files it should.\n  missing: ${missing}\n  not expected: ${extra}")
endif()

set(sameAs README.md "${SOURCE_DIR}/README.md" Tarvex.mexa64 "${MODULE_DIR}/Tarvex.mexa64")
if(WITH_WINDOWS)
  list(APPEND sameAs Tarvex.mexw64 "${MODULE_DIR}/Tarvex.mexw64")
endif()
foreach(name IN LISTS mFiles)
  if(NOT name STREQUAL "Tarvex.m")
    list(APPEND sameAs "${name}" "${SOURCE_DIR}/matlab/${name}")
  endif()
endforeach()
while(sameAs)
  list(POP_FRONT sameAs name source)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${root}/${name}" "${source}" RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${folder}/${name} in ${ARCHIVE} differs from ${source}")
  endif()
endwhile()
file(READ "${root}/Tarvex.m" shipped)
file(READ "${SOURCE_DIR}/matlab/Tarvex.m" source)
set(versionLine "%   Tarvex ${VERSION}; Tarvex('version') returns the version of the module in use.\n")
string(FIND "${shipped}" "${versionLine}" at)
string(REPLACE "${versionLine}" "" unversioned "${shipped}")
if(at LESS 0 OR NOT unversioned STREQUAL source)
  message(FATAL_ERROR "${folder}/Tarvex.m is not matlab/Tarvex.m with the line\n${versionLine}")
endif()

# The README the archive carries tells users the file names of this version.
file(READ "${root}/README.md" readme)
foreach(name "pkg install tarvex-${VERSION}.tar.gz" "pkg install -local tarvex-${VERSION}.tar.gz"
             "unzip('tarvex-${VERSION}-matlab.zip')"
             "addpath(fullfile(pwd, '${folder}'))")
  string(FIND "${readme}" "${name}" at)
  if(at LESS 0)
    message(FATAL_ERROR "README.md does not say `${name}` (its Installing section names another version?)")
  endif()
endforeach()

# The Ctrl-C figures the README and the help give are those the benchmark
# measured (docs/bench/interrupt_latency.txt), in whole milliseconds.
function(whole_milliseconds text out)
  string(REGEX MATCH "^([0-9]+)\\.?([0-9]?)" parts "${text}")
  set(value "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_2 GREATER_EQUAL 5)
    math(EXPR value "${value} + 1")
  endif()
  set(${out} "${value} ms" PARENT_SCOPE)
endfunction()
file(READ "${SOURCE_DIR}/docs/bench/interrupt_latency.txt" latency)
if(NOT latency MATCHES "largest delay of all: ([0-9.]+) ms")
  message(FATAL_ERROR "docs/bench/interrupt_latency.txt gives no largest delay")
endif()
whole_milliseconds("${CMAKE_MATCH_1}" largest)
if(NOT latency MATCHES "\ntarvex_fit +[0-9]+ +[0-9]+ +1 +[0-9.]+ ms +([0-9.]+) ms")
  message(FATAL_ERROR "docs/bench/interrupt_latency.txt has no row for tarvex_fit")
endif()
whole_milliseconds("${CMAKE_MATCH_1}" fitLargest)
file(READ "${root}/tarvex_fit.m" fitHelp)
function(require_figure name text figure)
  string(FIND "${text}" "${figure}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${name} does not give the measured Ctrl-C figure \"${figure}\" (docs/bench/interrupt_latency.txt)")
  endif()
endfunction()
require_figure(README.md "${readme}" "largest delay ${largest}")
require_figure(README.md "${readme}" "(${fitLargest}:")
require_figure(Tarvex.m "${shipped}" "${largest} at most")
require_figure(tarvex_fit.m "${fitHelp}" "within ${fitLargest}")

# The Octave module alone in a folder of its own: whatever else the build puts
# beside it in out/ must not stand in for the archive's files.
file(COPY "${MODULE_DIR}/Tarvex.mex" DESTINATION "${WORK_DIR}/octave_module")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DOCTAVE=${OCTAVE} -DNAME=archive-selftest
          "-DSCRIPT=${CMAKE_CURRENT_LIST_DIR}/archive_selftest.m"
          "-DTARVEX_ARCHIVE_DIR=${root}" "-DTARVEX_MODULE_DIR=${WORK_DIR}/octave_module"
          "-DTARVEX_WRONG_DIR=${CMAKE_CURRENT_LIST_DIR}/wrong_module"
          -P "${CMAKE_CURRENT_LIST_DIR}/run_octave.cmake"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "tarvex_selftest of ${folder} in Octave failed")
endif()

set(problems "")
check_no_search_path("${READELF}" "${root}/Tarvex.mexa64" problems)
if(NOT problems STREQUAL "")
  message(FATAL_ERROR "${folder}/Tarvex.mexa64 in ${ARCHIVE}:\n${problems}")
endif()

execute_process(
  COMMAND "${CMAKE_COMMAND}" -DMAKE_CASES=${MAKE_CASES} -DRUNNER=${RUNNER} -DCHECKER=${CHECKER}
          "-DMODULE=${root}/Tarvex.mexa64" "-DWORK_DIR=${WORK_DIR}/run_cases"
          -P "${SOURCE_DIR}/tests/host/run_cases.cmake"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${folder}/Tarvex.mexa64 failed the stand-in host's cases")
endif()
list(LENGTH expected count)
message("${ARCHIVE}: ${folder}/ and its ${count} expected entries, selftest and host cases pass; "
        "its Linux module names no search path")
