# Command-line cases: one CTest test per group of tests/cli/cases, each running
# tests/cli/run_cases.sh on the built binary.
set(CLI_CASES_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB CLI_GROUPS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CLI_CASES_DIR}/cases/*)
foreach(group_dir ${CLI_GROUPS})
  if(IS_DIRECTORY ${group_dir})
    get_filename_component(group ${group_dir} NAME)
    add_test(NAME cli_${group}
             COMMAND bash ${CLI_CASES_DIR}/run_cases.sh $<TARGET_FILE:vorcastrine> ${group})
    set_tests_properties(cli_${group} PROPERTIES LABELS cli TIMEOUT 300)
  endif()
endforeach()
