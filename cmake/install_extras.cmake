# Installs what comes with the binary: the manual page, the bash completion,
# the license and the Debian changelog; then sets up the Debian package.
#
# The same file doubles as the script that compresses one file reproducibly
# at build time (cmake -DVORC_GZIP_IN=... -DVORC_GZIP_OUT=... -P this file).

if(CMAKE_SCRIPT_MODE_FILE)
  # gzip -9n: best compression, no file name and no time stamp in the header,
  # so the same input always gives the same bytes.
  execute_process(COMMAND "${VORC_GZIP}" -9n -c "${VORC_GZIP_IN}"
                  OUTPUT_FILE "${VORC_GZIP_OUT}.tmp"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE "${VORC_GZIP_OUT}.tmp")
    message(FATAL_ERROR "gzip failed on ${VORC_GZIP_IN}")
  endif()
  file(RENAME "${VORC_GZIP_OUT}.tmp" "${VORC_GZIP_OUT}")
  return()
endif()

find_program(VORC_GZIP gzip REQUIRED)

# Directories made by the installation are 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

function(vorc_gzip_file source output)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DVORC_GZIP=${VORC_GZIP}
            -DVORC_GZIP_IN=${source} -DVORC_GZIP_OUT=${output}
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${source}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()

set(VORC_MAN_PAGE_GZ "${PROJECT_BINARY_DIR}/vorcastrine.1.gz")
set(VORC_CHANGELOG_GZ "${PROJECT_BINARY_DIR}/changelog.Debian.gz")
set(VORC_MOUNT_MAN_PAGE_GZ "${PROJECT_BINARY_DIR}/vorcastrine-mount.1.gz")
vorc_gzip_file("${PROJECT_SOURCE_DIR}/docs/vorcastrine.1" "${VORC_MAN_PAGE_GZ}")
vorc_gzip_file("${PROJECT_SOURCE_DIR}/docs/vorcastrine-mount.1" "${VORC_MOUNT_MAN_PAGE_GZ}")
vorc_gzip_file("${PROJECT_SOURCE_DIR}/packaging/changelog.Debian" "${VORC_CHANGELOG_GZ}")
add_custom_target(vorcastrine_docs ALL DEPENDS "${VORC_MAN_PAGE_GZ}" "${VORC_MOUNT_MAN_PAGE_GZ}" "${VORC_CHANGELOG_GZ}")

install(FILES "${VORC_MAN_PAGE_GZ}" "${VORC_MOUNT_MAN_PAGE_GZ}"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/completions/vorcastrine.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME vorcastrine)
install(FILES "${PROJECT_SOURCE_DIR}/completions/vorcastrine-mount.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
        RENAME vorcastrine-mount)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${VORC_CHANGELOG_GZ}"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/vorcastrine")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME vorcastrine)

include("${CMAKE_CURRENT_LIST_DIR}/packaging.cmake")
