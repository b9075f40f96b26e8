# Hostile packfiles run through the real program.
vorc_program_tests(hostile_tests hostile 120 SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp)
# Every byte of small packfiles changed in turn, read in-process by a reading run and by -t.
vorc_program_tests(damage_tests hostile 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/damage_test.cpp)
target_link_libraries(damage_tests PRIVATE vorc_core)
