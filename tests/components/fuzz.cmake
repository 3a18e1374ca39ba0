# Every fuzz harness replays its seed corpus (made by fuzz/make_seeds.sh from peer tools) and the
# saved inputs of faults found before (fuzz/regressions/<harness>/), then a fixed number of
# variants of them made by a generator with a fixed seed.
add_test(NAME fuzz_seeds COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/make_seeds.sh ${CMAKE_BINARY_DIR}/fuzz-seeds)
set_tests_properties(fuzz_seeds PROPERTIES FIXTURES_SETUP fuzz_seeds)
foreach(harness ${QV_FUZZ_HARNESSES})
  add_test(NAME fuzz_replay_${harness}
    COMMAND fuzz_replay_${harness} --runs 300 ${CMAKE_BINARY_DIR}/fuzz-seeds/${harness}
            ${CMAKE_SOURCE_DIR}/fuzz/regressions/${harness})
  set_tests_properties(fuzz_replay_${harness} PROPERTIES FIXTURES_REQUIRED fuzz_seeds TIMEOUT 600)
endforeach()
