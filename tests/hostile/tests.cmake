# Hostile packfiles run through the real program.
vorc_program_tests(hostile_tests hostile 120 SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp)
