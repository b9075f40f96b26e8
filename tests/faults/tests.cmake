# Injected faults: full file systems, permissions, special entries, changing files, signals.
vorc_program_tests(fault_tests faults 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/faults_test.cpp
                   PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
target_link_libraries(fault_tests PRIVATE vorc_core)
