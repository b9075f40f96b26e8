# Replays the kept corpus and the regression inputs of every fuzz target with the normal
# compiler, without libFuzzer: a failed check or a crash fails the test.
set(VORC_FUZZ_SOURCES ${CMAKE_SOURCE_DIR}/fuzz)
include(${VORC_FUZZ_SOURCES}/targets.cmake)
foreach(target ${VORC_FUZZ_TARGETS})
  add_executable(replay_${target} ${VORC_FUZZ_SOURCES}/${target}.cpp ${VORC_FUZZ_SOURCES}/replay_main.cpp)
  target_link_libraries(replay_${target} PRIVATE vorc_core vorc_test_support)
  target_include_directories(replay_${target} PRIVATE ${VORC_FUZZ_SOURCES})
  add_test(NAME fuzz_replay.${target}
           COMMAND replay_${target} ${VORC_FUZZ_SOURCES}/corpus/${target} ${VORC_FUZZ_SOURCES}/regressions/${target})
  set_tests_properties(fuzz_replay.${target} PROPERTIES TIMEOUT 300 LABELS fuzz_replay)
endforeach()
