# VORC_FUZZ_TARGETS: the names listed in fuzz/targets.txt.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.txt VORC_FUZZ_TARGETS REGEX "^[a-z_]+$")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets.txt)
