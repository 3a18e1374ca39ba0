# The preview commands run the real preview program.
target_compile_definitions(bridge_tests PRIVATE QV_PREVIEW_PROGRAM="$<TARGET_FILE:quarvel-preview>")
add_dependencies(bridge_tests quarvel-preview)
