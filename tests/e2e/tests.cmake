# End-to-end tests: the real binary run on real trees in temporary directories.
file(GLOB E2E_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
vorc_program_tests(e2e_tests e2e 300 SOURCES ${E2E_TEST_SOURCES})
# The reader of the format alone (test_zstd.cpp) decodes with the format's own decoders.
target_link_libraries(e2e_tests PRIVATE vorc_codecs)
# Packfiles written by earlier releases, which every later one still reads.
target_compile_definitions(e2e_tests PRIVATE VORC_E2E_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
