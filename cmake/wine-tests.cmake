# Tests that run Windows programs under Wine. They share one Wine prefix, one wineserver and one X
# server for the whole run, started by the session fixture and stopped at its end.
set(TORVEX_WIN_BUILD "${CMAKE_CURRENT_SOURCE_DIR}/build/win" CACHE PATH "The MinGW build tree")
set(TORVEX_SESSION "${CMAKE_CURRENT_SOURCE_DIR}/scripts/wine-session")
set(TORVEX_BUILD_DIR "${CMAKE_CURRENT_SOURCE_DIR}/build" CACHE PATH "The build directory every script uses")
set(TORVEX_TEST_ENV
  "TORVEX_BUILD_DIR=${TORVEX_BUILD_DIR}"
  "TORVEX_BIN=${TORVEX_STAGE}/bin/torvex"
  "TORVEX_WIN_BUILD=${TORVEX_WIN_BUILD}"
  "TORVEX_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}"
  "TORVEX_TEST_WORK=${CMAKE_BINARY_DIR}/test-work")

add_test(NAME wine_session_start COMMAND "${TORVEX_SESSION}" start)
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${TORVEX_TEST_ENV}")
add_test(NAME wine_session_stop COMMAND "${TORVEX_SESSION}" stop)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${TORVEX_TEST_ENV}")

function(add_wine_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK wine_display
    ENVIRONMENT "${TORVEX_TEST_ENV}" TIMEOUT 900)
endfunction()

add_wine_test(launcher_unit_tests "${TORVEX_SESSION}" run "${TORVEX_WIN_BUILD}/launcher_unit_tests.exe")
file(GLOB e2e_tests CONFIGURE_DEPENDS tests/e2e/test_*.py)
foreach(test_file ${e2e_tests})
  get_filename_component(test_name "${test_file}" NAME_WE)
  add_wine_test(e2e_${test_name} python3 "${test_file}")
endforeach()

# The tests about payloads once more with every payload after the image, where large applications'
# payloads go: the same launcher must read it the same way from there.
foreach(test_name test_unpack test_payload_errors test_quick_check test_faults)
  add_wine_test(e2e_${test_name}_overlay python3 "${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/${test_name}.py")
  set_tests_properties(e2e_${test_name}_overlay PROPERTIES
    ENVIRONMENT "${TORVEX_TEST_ENV};TORVEX_TEST_PAYLOAD_PLACEMENT=overlay")
endforeach()
