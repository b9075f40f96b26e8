# Injected faults: full file systems, permissions, special entries, changing files, signals.
add_executable(fault_tests ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp)
target_link_libraries(fault_tests PRIVATE vorc_core GTest::gtest GTest::gtest_main)
target_include_directories(fault_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/hostile ${CMAKE_SOURCE_DIR}/fuzz)
target_compile_definitions(fault_tests PRIVATE VORC_BINARY="$<TARGET_FILE:vorcastrine>")
add_dependencies(fault_tests vorcastrine)
gtest_discover_tests(fault_tests DISCOVERY_TIMEOUT 60
                     PROPERTIES LABELS faults TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
