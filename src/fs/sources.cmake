# File-system access: paths, statuses, listings, output directories, removal, and the
# transactions (a source opened for packing, the packfile commit, the tree swap).
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/file_system.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transactions.cpp)
