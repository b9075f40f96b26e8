# Sealing: the fixture of golden bytes (golden.txt) is recomputed by golden.py with
# implementations of its own (Debian's python3-argon2 and python3-cryptography), and the unit
# test test_seal.cpp checks the program's bytes against the same file.
target_compile_definitions(unit_tests PRIVATE VORC_SEAL_GOLDEN="${CMAKE_CURRENT_LIST_DIR}/golden.txt")

# The first interpreter that has both modules: the one on the PATH, else the system's.
set(vorc_seal_python "")
foreach(candidate python3 /usr/bin/python3)
  find_program(vorc_candidate_python NAMES ${candidate} NO_CACHE)
  if(vorc_candidate_python AND NOT vorc_seal_python)
    execute_process(COMMAND ${vorc_candidate_python} -c "import argon2.low_level, cryptography.hazmat.primitives.ciphers.aead"
                    RESULT_VARIABLE vorc_import_result OUTPUT_QUIET ERROR_QUIET)
    if(vorc_import_result EQUAL 0)
      set(vorc_seal_python ${vorc_candidate_python})
    endif()
  endif()
  unset(vorc_candidate_python)
endforeach()
if(NOT vorc_seal_python)
  # Fails, naming the missing module: scripts/deps.sh test installs them.
  set(vorc_seal_python python3)
endif()
add_test(NAME seal_golden_recomputed COMMAND ${vorc_seal_python} ${CMAKE_CURRENT_LIST_DIR}/golden.py
         ${CMAKE_CURRENT_LIST_DIR}/golden.txt)
set_tests_properties(seal_golden_recomputed PROPERTIES TIMEOUT 60)

# Sealed entries end to end: the program with light derivations (light_seal_main.cpp), run on
# real trees; the real one for what must not change without -e.
add_executable(vorcastrine_light_seal ${CMAKE_CURRENT_LIST_DIR}/light_seal_main.cpp)
target_link_libraries(vorcastrine_light_seal PRIVATE vorc_core)
vorc_program_tests(sealed_tests e2e 300 SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sealed.cpp)
target_link_libraries(sealed_tests PRIVATE vorc_core)
target_include_directories(sealed_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../e2e)
target_compile_definitions(sealed_tests PRIVATE VORC_LIGHT_SEAL="$<TARGET_FILE:vorcastrine_light_seal>")
add_dependencies(sealed_tests vorcastrine_light_seal)
# The same interpreter reads a sealed packfile the program wrote, from docs/format.md alone.
add_test(NAME seal_packfile_read_independently COMMAND ${vorc_seal_python} ${CMAKE_CURRENT_LIST_DIR}/sealed_packfile.py
         $<TARGET_FILE:vorcastrine_light_seal>)
set_tests_properties(seal_packfile_read_independently PROPERTIES TIMEOUT 60)
