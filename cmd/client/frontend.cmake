# Front end: flag sets and the parameter text.
add_library(tesmor_frontend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_flags.cc
  ${CMAKE_CURRENT_LIST_DIR}/flags.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_decode.cc
  ${CMAKE_CURRENT_LIST_DIR}/params.cc)
target_link_libraries(tesmor_frontend PUBLIC tesmor_base tesmor_util)

if(BUILD_TESTING)
  add_executable(flags_test ${CMAKE_CURRENT_LIST_DIR}/flags_test.cc)
  target_link_libraries(flags_test PRIVATE tesmor_frontend GTest::gtest_main)
  gtest_discover_tests(flags_test TEST_PREFIX "flags_test.")

  # The JSON conformance corpus: JSONTestSuite's parsing tests (MIT, see its LICENSE there).
  add_executable(params_test ${CMAKE_CURRENT_LIST_DIR}/params_test.cc)
  target_link_libraries(params_test PRIVATE tesmor_frontend GTest::gtest_main)
  target_compile_definitions(params_test PRIVATE
    TESMOR_JSON_CORPUS="${CMAKE_CURRENT_LIST_DIR}/testdata/JSONTestSuite/test_parsing")
  gtest_discover_tests(params_test TEST_PREFIX "params_test.")
endif()
