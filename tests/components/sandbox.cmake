# The sandbox tests start this small child under the sandbox's limits, and start the sandbox
# itself as a normal user through the runner.
add_executable(sandbox_child ${CMAKE_CURRENT_SOURCE_DIR}/sandbox/sandbox_child.cpp)
target_compile_options(sandbox_child PRIVATE ${QV_WARNINGS})
add_executable(sandbox_run ${CMAKE_CURRENT_SOURCE_DIR}/sandbox/sandbox_run.cpp)
target_compile_options(sandbox_run PRIVATE ${QV_WARNINGS})
target_link_libraries(sandbox_run PRIVATE quarvel_engine)
target_compile_definitions(engine_tests PRIVATE QV_SANDBOX_CHILD="$<TARGET_FILE:sandbox_child>"
  QV_SANDBOX_RUN="$<TARGET_FILE:sandbox_run>")
add_dependencies(engine_tests sandbox_child sandbox_run)
# The preview commands meet a preview program that aborts, and run the real one as a normal user.
target_compile_definitions(bridge_tests PRIVATE QV_SANDBOX_CHILD="$<TARGET_FILE:sandbox_child>"
  QV_SANDBOX_RUN="$<TARGET_FILE:sandbox_run>")
add_dependencies(bridge_tests sandbox_child sandbox_run)
# A start tidies the scratch folder of a preview whose host was killed.
target_compile_definitions(app_tests PRIVATE QV_SANDBOX_CHILD="$<TARGET_FILE:sandbox_child>"
  QV_SANDBOX_RUN="$<TARGET_FILE:sandbox_run>")
add_dependencies(app_tests sandbox_child sandbox_run)
