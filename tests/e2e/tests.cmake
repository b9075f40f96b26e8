# End-to-end tests: the real binary run on real trees in temporary directories.
file(GLOB E2E_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(e2e_tests ${E2E_TEST_SOURCES})
target_link_libraries(e2e_tests PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(e2e_tests PRIVATE VORC_BINARY="$<TARGET_FILE:vorcastrine>")
add_dependencies(e2e_tests vorcastrine)
gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS e2e TIMEOUT 300)
