# Packfile model and format: the entry tree, the header writer and reader.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/entry_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header.cpp)
