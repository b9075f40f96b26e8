# Streams: buffered byte streams and the bit layer.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/stream.cpp)
list(APPEND VORC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/bit_io.cpp)
