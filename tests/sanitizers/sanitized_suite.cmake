# Builds the source tree again with AddressSanitizer (leak detection on) and
# UndefinedBehaviorSanitizer and runs its ctest suite.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         -DJOBS=<n> -DEXCLUDE_LABELS=<ctest -LE regex> -P sanitized_suite.cmake
#
# abort_on_error / halt_on_error: the first report ends the process with a
# failure status, so a report fails the test that ran it (reports go to
# stderr, where ctest shows them). Reports are not redirected to files:
# death tests of the stand-in host expect the report on stderr.
cmake_minimum_required(VERSION 3.18)

foreach(var SOURCE_DIR BINARY_DIR GENERATOR C_COMPILER CXX_COMPILER JOBS EXCLUDE_LABELS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "sanitized_suite.cmake: ${var} not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sanitized build: ${what} failed (${status})")
  endif()
endfunction()

run_step(configure
  "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BINARY_DIR}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DTARVEX_SANITIZE=ON -DTARVEX_NESTED=ON -DTARVEX_WITH_OCTAVE=OFF
    "-DTARVEX_OUT_DIR=${BINARY_DIR}/out")
run_step(build "${CMAKE_COMMAND}" --build "${BINARY_DIR}" -j "${JOBS}")

set(ENV{ASAN_OPTIONS}
    "detect_leaks=1:abort_on_error=1:halt_on_error=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1")
set(ENV{UBSAN_OPTIONS} "halt_on_error=1:print_stacktrace=1")
# LeakSanitizer of this toolchain can crash ("Tracer caught signal 11") while
# it walks the dynamic thread-local storage of a dlopen'ed module: it reads a
# garbage DTV entry ("DTLS 6 at 0x000000000096-0x001000001198" with
# verbosity=1), depending on the heap layout of the run, in one runner
# process out of some tens. Thread-local storage holds no heap pointer here
# (the module's 16 bytes are libstdc++'s exception globals; the stand-in
# host's hold its call frame and last error), so leaving it out of the roots
# hides no leak.
set(ENV{LSAN_OPTIONS} "use_tls=0")

execute_process(
  COMMAND "${CMAKE_CTEST_COMMAND}" --output-on-failure --no-tests=error -j "${JOBS}" -LE "${EXCLUDE_LABELS}"
  WORKING_DIRECTORY "${BINARY_DIR}"
  RESULT_VARIABLE ctest_status)

if(NOT ctest_status EQUAL 0)
  message(FATAL_ERROR "sanitized run: ctest failed (${ctest_status})")
endif()
message("sanitized run: every test passed, so no sanitizer report")
