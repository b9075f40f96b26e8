# The layer order of src/layers.txt: the include graph of src/ follows it, and on a scratch copy
# an include against it fails both the build and that check.
find_program(VORC_SH sh)
find_program(VORC_BASH bash)
if(VORC_BASH)
  add_test(NAME layers.include_graph COMMAND ${VORC_BASH} ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh
                                             ${PROJECT_SOURCE_DIR})
  set_tests_properties(layers.include_graph PROPERTIES LABELS layers)
endif()
if(VORC_SH)
  add_test(NAME layers.upward_include COMMAND ${VORC_SH} ${CMAKE_CURRENT_LIST_DIR}/upward_include_test.sh
                                              ${PROJECT_SOURCE_DIR})
  set_tests_properties(layers.upward_include PROPERTIES LABELS layers TIMEOUT 300
                       ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CXX=${CMAKE_CXX_COMPILER}")
endif()
