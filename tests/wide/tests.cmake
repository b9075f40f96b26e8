# Wide files (sizes past the header's 32-bit field): the program with the limit lowered to 1 MiB
# (light_wide_main.cpp, which also keeps the plain part below 8 MiB) on small trees, and the real
# program on one sparse file of 5 GiB and on three of 1.5 GiB.
add_executable(vorcastrine_light_wide ${CMAKE_CURRENT_LIST_DIR}/light_wide_main.cpp)
target_link_libraries(vorcastrine_light_wide PRIVATE vorc_core)
vorc_program_tests(wide_tests e2e 600 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wide.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/test_wide_area.cpp)
target_link_libraries(wide_tests PRIVATE vorc_core)
target_include_directories(wide_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../e2e)
target_compile_definitions(wide_tests PRIVATE VORC_LIGHT_WIDE="$<TARGET_FILE:vorcastrine_light_wide>")
add_dependencies(wide_tests vorcastrine_light_wide)
# The real run packs and extracts 5 GiB: left to the Release build, where it takes some 16 s.
if(VORC_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_definitions(wide_tests PRIVATE VORC_WIDE_REAL_SKIPPED=1)
endif()
