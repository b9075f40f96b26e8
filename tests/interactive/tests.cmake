# Interactive tests: the real binary answered through a pipe on standard input (locks,
# passwords, self-destruction, the view and the user mode).
file(GLOB INTERACTIVE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(interactive_tests ${INTERACTIVE_TEST_SOURCES})
target_link_libraries(interactive_tests PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(interactive_tests PRIVATE VORC_BINARY="$<TARGET_FILE:vorcastrine>")
add_dependencies(interactive_tests vorcastrine)
gtest_discover_tests(interactive_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS interactive TIMEOUT 120)
