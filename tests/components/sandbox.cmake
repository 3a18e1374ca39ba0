# The sandbox tests start this small child under the sandbox's limits.
add_executable(sandbox_child ${CMAKE_CURRENT_SOURCE_DIR}/sandbox/sandbox_child.cpp)
target_compile_options(sandbox_child PRIVATE ${QV_WARNINGS})
target_compile_definitions(engine_tests PRIVATE QV_SANDBOX_CHILD="$<TARGET_FILE:sandbox_child>")
add_dependencies(engine_tests sandbox_child)
