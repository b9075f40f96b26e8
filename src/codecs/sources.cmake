# Codecs: one unit per algorithm pair, the algorithm table, the registry, the timing suffix.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/algorithms.cpp
  ${CMAKE_CURRENT_LIST_DIR}/huffman.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lzss.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lzw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shift_cipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timing.cpp)
