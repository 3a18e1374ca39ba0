# quarvel-preview: the preview program, run by the main program in a sandbox.
add_executable(quarvel-preview ${CMAKE_SOURCE_DIR}/tools/quarvel-preview/main.cpp)
target_compile_options(quarvel-preview PRIVATE ${QV_WARNINGS})
target_include_directories(quarvel-preview PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quarvel-preview PRIVATE quarvel_engine)
# The main program looks for it in its tools folder; the build keeps it there as well.
set_target_properties(quarvel-preview PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
