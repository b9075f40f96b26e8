# Entry processing: execution, locks, the user mode, the view.
list(APPEND VORC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/execute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/locks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/passwords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/user_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/view.cpp)
