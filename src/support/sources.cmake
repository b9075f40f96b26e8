# Runtime support: channels, input, process end, the two frames.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/channels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp)
