# A stand-in for a file system without locks, preloaded into qvtool by the engine tests.
add_library(no_locks SHARED ${CMAKE_CURRENT_SOURCE_DIR}/support/no_locks.c)
target_compile_definitions(engine_tests PRIVATE QV_NO_LOCKS="$<TARGET_FILE:no_locks>")
add_dependencies(engine_tests no_locks)
