# qvbridge: the command bridge driven by JSON lines on standard input, for tests; not shipped.
file(GLOB QV_QVBRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/qvbridge/*.cpp)
add_executable(qvbridge ${QV_QVBRIDGE_SOURCES})
target_compile_options(qvbridge PRIVATE ${QV_WARNINGS})
target_include_directories(qvbridge PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(qvbridge PRIVATE quarvel_app)
