# Command line and driver: start-up, options, the two runs.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runs.cpp)
# "vorcastrine --version" prints the project's version, the one the Debian package carries.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/command_line.cpp PROPERTIES
  COMPILE_DEFINITIONS "VORC_VERSION=\"${PROJECT_VERSION}\"")
