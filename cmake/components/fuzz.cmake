# Fuzz harnesses (fuzz/): one entry point per parser of outside input.
#
# Always built: fuzz_replay_<harness>, the harness with a plain main that feeds it files, so that
# the tests replay the seed corpora and the saved fault inputs under the normal compiler.
#
# With -DQV_FUZZ=ON (its own build folder, see fuzz/run): fuzz_<harness>, linked with libFuzzer.
# The engine needs C++23's std::expected, which the installed clang cannot compile against this
# libstdc++, so the engine stays with g++ and gets g++'s coverage hooks (trace-pc, trace-cmp);
# fuzz/coverage_shim.cpp turns those into libFuzzer's counters.
set(QV_FUZZ_HARNESSES zip sevenz sevenz_headers sevenz_extract tar_open tar_walk detect settings names salvage rar_scan listing
  manifest)

add_library(qv_fuzz_support STATIC ${CMAKE_SOURCE_DIR}/fuzz/fuzz_support.cpp)
target_include_directories(qv_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(qv_fuzz_support PRIVATE ${QV_WARNINGS})
target_link_libraries(qv_fuzz_support PUBLIC quarvel_engine)

foreach(harness ${QV_FUZZ_HARNESSES})
  add_executable(fuzz_replay_${harness}
    ${CMAKE_SOURCE_DIR}/fuzz/fuzz_${harness}.cpp ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_compile_options(fuzz_replay_${harness} PRIVATE ${QV_WARNINGS})
  target_link_libraries(fuzz_replay_${harness} PRIVATE qv_fuzz_support)
endforeach()
# The update manifest's reader lives with the updater, in the bridge library.
target_link_libraries(fuzz_replay_manifest PRIVATE quarvel_bridge)

option(QV_FUZZ "Build the libFuzzer harnesses (fuzz_<harness>)" OFF)
if(QV_FUZZ)
  if(NOT QV_SANITIZE)
    message(FATAL_ERROR "QV_FUZZ needs QV_SANITIZE=ON (or a Debug build)")
  endif()
  execute_process(COMMAND clang++ --print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE QV_LIBFUZZER OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${QV_LIBFUZZER}")
    message(FATAL_ERROR "libFuzzer not found (install clang and libclang-rt-14-dev)")
  endif()
  # The runtime's own trace-pc handler only refuses to run; the shim's replaces it.
  set(QV_LIBFUZZER_WEAK ${CMAKE_BINARY_DIR}/libfuzzer_gcc.a)
  add_custom_command(OUTPUT ${QV_LIBFUZZER_WEAK}
    COMMAND objcopy --weaken-symbol=__sanitizer_cov_trace_pc ${QV_LIBFUZZER} ${QV_LIBFUZZER_WEAK}
    DEPENDS ${QV_LIBFUZZER} VERBATIM)
  add_custom_target(qv_libfuzzer DEPENDS ${QV_LIBFUZZER_WEAK})
  # An object library, so that the shim's strong handler is always linked in (and is itself
  # compiled without the hooks).
  add_library(qv_coverage_shim OBJECT ${CMAKE_SOURCE_DIR}/fuzz/coverage_shim.cpp)

  set(QV_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)
  foreach(target quarvel_engine lzma_sdk qv_fuzz_support quarvel_bridge)
    target_compile_options(${target} PRIVATE ${QV_COVERAGE})
  endforeach()
  foreach(harness ${QV_FUZZ_HARNESSES})
    add_executable(fuzz_${harness} ${CMAKE_SOURCE_DIR}/fuzz/fuzz_${harness}.cpp)
    target_compile_options(fuzz_${harness} PRIVATE ${QV_WARNINGS} ${QV_COVERAGE})
    add_dependencies(fuzz_${harness} qv_libfuzzer)
    target_link_libraries(fuzz_${harness} PRIVATE qv_coverage_shim qv_fuzz_support ${QV_LIBFUZZER_WEAK})
  endforeach()
  target_link_libraries(fuzz_manifest PRIVATE quarvel_bridge)
endif()
