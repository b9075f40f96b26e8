# File-system access: paths, statuses, listings, output directories, removal.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/file_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp)
