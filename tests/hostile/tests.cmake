# Hostile packfiles run through the real program.
add_executable(hostile_tests ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp)
target_link_libraries(hostile_tests PRIVATE GTest::gtest GTest::gtest_main)
target_include_directories(hostile_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(hostile_tests PRIVATE VORC_BINARY="$<TARGET_FILE:vorcastrine>")
add_dependencies(hostile_tests vorcastrine)
gtest_discover_tests(hostile_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS hostile TIMEOUT 120)
