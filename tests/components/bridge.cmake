# The command bridge driven by JSON messages through a recording host, on archives made at test time.
file(GLOB_RECURSE QV_BRIDGE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/bridge/*.cpp)
add_executable(bridge_tests ${QV_BRIDGE_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp)
target_include_directories(bridge_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(bridge_tests PRIVATE ${QV_WARNINGS})
target_compile_definitions(bridge_tests PRIVATE
  QV_QVTOOL="$<TARGET_FILE:qvtool>" QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QV_SFX_STUB="$<TARGET_FILE:quarvel-sfx>")
add_dependencies(bridge_tests qvtool quarvel-sfx)
# GLib reads back the desktop files the way launchers do.
pkg_check_modules(QV_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(bridge_tests PRIVATE quarvel_bridge GTest::gtest GTest::gmock GTest::gtest_main PkgConfig::QV_GIO)
qv_discover_gtests(bridge_tests 300)
