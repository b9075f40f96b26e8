# Interactive tests: the real binary answered through a pipe on standard input (locks,
# passwords, self-destruction, the view and the user mode).
file(GLOB INTERACTIVE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
vorc_program_tests(interactive_tests interactive 120 SOURCES ${INTERACTIVE_TEST_SOURCES})
