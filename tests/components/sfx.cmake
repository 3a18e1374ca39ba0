# The self-extractor tests run the stub.
target_compile_definitions(engine_tests PRIVATE QV_SFX_STUB="$<TARGET_FILE:quarvel-sfx>")
add_dependencies(engine_tests quarvel-sfx)
