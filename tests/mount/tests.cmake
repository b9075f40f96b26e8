# The mount program on real mounts: the packfile's tree seen through the kernel.
vorc_program_tests(mount_tests mount 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/mount_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mounted_packfile_test.cpp)
target_compile_definitions(mount_tests PRIVATE VORC_MOUNT_BINARY="$<TARGET_FILE:vorcastrine-mount>")
add_dependencies(mount_tests vorcastrine-mount)
# The mounted tree read in-process too, where no mount is needed: what is decoded and kept.
target_link_libraries(mount_tests PRIVATE vorc_mount)
