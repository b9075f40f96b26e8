# Installation checks: the installed tree, the manual page, the bash
# completion and the Debian package. A check whose tool is missing is
# skipped (exit status 77).
set(VORC_INSTALL_TESTS ${CMAKE_CURRENT_LIST_DIR})
find_program(VORC_SH sh)
find_program(VORC_BASH bash)

if(VORC_SH)
  add_test(NAME install.prefix
           COMMAND ${VORC_SH} ${VORC_INSTALL_TESTS}/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  add_test(NAME install.man_lint
           COMMAND ${VORC_SH} ${VORC_INSTALL_TESTS}/man_test.sh lint ${PROJECT_SOURCE_DIR}/docs/vorcastrine.1)
  add_test(NAME install.man_render
           COMMAND ${VORC_SH} ${VORC_INSTALL_TESTS}/man_test.sh render ${PROJECT_SOURCE_DIR}/docs/vorcastrine.1)
  add_test(NAME install.mount_man_lint
           COMMAND ${VORC_SH} ${VORC_INSTALL_TESTS}/man_test.sh lint ${PROJECT_SOURCE_DIR}/docs/vorcastrine-mount.1)
  add_test(NAME install.deb
           COMMAND ${VORC_SH} ${VORC_INSTALL_TESTS}/deb_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(install.prefix install.man_lint install.mount_man_lint install.man_render install.deb
                       PROPERTIES SKIP_RETURN_CODE 77 LABELS install)
  set_tests_properties(install.prefix PROPERTIES ENVIRONMENT "CMAKE=${CMAKE_COMMAND}")
  set_tests_properties(install.deb PROPERTIES ENVIRONMENT "CPACK=${CMAKE_CPACK_COMMAND}" TIMEOUT 300)
endif()

find_file(VORC_BASH_COMPLETION_LIBRARY bash_completion
          PATHS /usr/share/bash-completion /usr/local/share/bash-completion NO_DEFAULT_PATH)
if(NOT VORC_BASH_COMPLETION_LIBRARY)
  set(VORC_BASH_COMPLETION_LIBRARY "")
endif()
if(VORC_BASH)
  add_test(NAME install.completion
           COMMAND ${VORC_BASH} ${VORC_INSTALL_TESTS}/completion_test.sh
                   ${PROJECT_SOURCE_DIR}/completions/vorcastrine.bash
                   ${PROJECT_SOURCE_DIR}/src/codecs/algorithms.cpp
                   $<TARGET_FILE:vorcastrine>
                   "${VORC_BASH_COMPLETION_LIBRARY}")
  set_tests_properties(install.completion PROPERTIES LABELS install)
endif()
