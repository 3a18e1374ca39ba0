# The preview commands run the real preview program.
target_compile_definitions(bridge_tests PRIVATE QV_PREVIEW_PROGRAM="$<TARGET_FILE:quarvel-preview>")
add_dependencies(bridge_tests quarvel-preview)
# A stand-in for the preview program that runs in its sandbox, for the replies the real one never gives.
add_executable(fake_preview ${CMAKE_CURRENT_SOURCE_DIR}/sandbox/fake_preview.cpp)
target_compile_options(fake_preview PRIVATE ${QV_WARNINGS})
target_compile_definitions(bridge_tests PRIVATE QV_FAKE_PREVIEW="$<TARGET_FILE:fake_preview>")
add_dependencies(bridge_tests fake_preview)
