# Sources of the entries layer.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/passwords.cpp)
