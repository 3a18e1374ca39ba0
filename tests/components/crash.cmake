# The child process of the crash-safety test: runs one writing operation and kills itself at a
# chosen point. It sits beside qvtool, where the test looks for it.
add_executable(crash_child ${CMAKE_CURRENT_SOURCE_DIR}/crash/crash_child.cpp)
set_target_properties(crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(crash_child PRIVATE ${QV_WARNINGS})
target_link_libraries(crash_child PRIVATE quarvel_engine)
add_dependencies(engine_tests crash_child)
# A start tidies what a killed edit left in the temporary root.
add_dependencies(app_tests crash_child)
# Preloaded into qvtool and qvbridge by the tests of killed runs: kills the program at the rename
# onto one name, as kill -9 at that moment would.
add_library(kill_at_rename SHARED ${CMAKE_CURRENT_SOURCE_DIR}/support/kill_at_rename.c)
target_compile_definitions(app_tests PRIVATE QV_KILL_AT_RENAME="$<TARGET_FILE:kill_at_rename>"
                                             QV_QVBRIDGE="$<TARGET_FILE:qvbridge>")
add_dependencies(app_tests kill_at_rename qvbridge)
