# quarvel-sfx: the stub a self-extracting archive starts with.
add_executable(quarvel-sfx ${CMAKE_SOURCE_DIR}/tools/quarvel-sfx/main.cpp)
target_compile_options(quarvel-sfx PRIVATE ${QV_WARNINGS})
target_include_directories(quarvel-sfx PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quarvel-sfx PRIVATE quarvel_engine)
# The program looks for the stub in its tools folder; the build keeps it there as well.
set_target_properties(quarvel-sfx PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
# Stripped: it is copied into every self-extractor, and peers look for the ZIP within a bounded
# distance of the executable's end.
target_link_options(quarvel-sfx PRIVATE -s)
