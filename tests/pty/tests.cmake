# Terminal tests: a driver asks for a password on a pseudo-terminal and a Python script checks
# that the typed password is not echoed and that echo comes back, also after Ctrl-C.
find_package(Python3 COMPONENTS Interpreter)
add_executable(password_driver ${CMAKE_CURRENT_LIST_DIR}/password_driver.cpp)
target_link_libraries(password_driver PRIVATE vorc_core)
if(Python3_Interpreter_FOUND)
  add_test(NAME pty_password_echo
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/password_echo.py
                   $<TARGET_FILE:password_driver> $<TARGET_FILE:vorcastrine>)
  set_tests_properties(pty_password_echo PROPERTIES TIMEOUT 60)
endif()
# Names that hold control sequences are shown escaped on a terminal and exact through pipes.
if(Python3_Interpreter_FOUND)
  add_test(NAME pty_terminal_names COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/terminal_names.py
                                           $<TARGET_FILE:vorcastrine>)
  set_tests_properties(pty_terminal_names PROPERTIES TIMEOUT 60)
endif()
# On a terminal each line appears as it is written, with a live progress line between them.
if(Python3_Interpreter_FOUND)
  add_test(NAME pty_progress COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/progress.py
                                     $<TARGET_FILE:vorcastrine>)
  set_tests_properties(pty_progress PROPERTIES TIMEOUT 120)
endif()
