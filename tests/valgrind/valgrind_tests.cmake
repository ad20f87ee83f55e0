# The gateway tests once under valgrind memcheck: any memory error or leaked
# block (definite, indirect or possible) fails the test. Included from
# tests/valgrind/CMakeLists.txt and from tests/sanitizers/CMakeLists.txt, so
# it works whichever of the two the test tree adds; the guard keeps it to one
# test. Not in sanitizer builds (memcheck cannot run ASan programs).
include_guard(GLOBAL)

if(TARVEX_SANITIZE OR NOT TARGET tarvex_gateway_tests)
  return()
endif()

find_program(TARVEX_VALGRIND valgrind)
if(NOT TARVEX_VALGRIND)
  add_test(NAME tarvex_valgrind_gateway
    COMMAND ${CMAKE_COMMAND} -E echo "valgrind is needed for tarvex_valgrind_gateway: run tools/setup.sh")
  set_tests_properties(tarvex_valgrind_gateway PROPERTIES WILL_FAIL ON LABELS "valgrind")
  return()
endif()

# No suppressions: the run is clean, and a suppression would only be added
# for a documented false positive of the host's runtime.
add_test(NAME tarvex_valgrind_gateway
  COMMAND ${TARVEX_VALGRIND} --tool=memcheck --error-exitcode=1 --leak-check=full
    --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible
    --track-origins=yes --num-callers=40
    $<TARGET_FILE:tarvex_gateway_tests>)
set_tests_properties(tarvex_valgrind_gateway PROPERTIES TIMEOUT 1800 LABELS "valgrind")
