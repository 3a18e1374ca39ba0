# The updater: its folder and files, the HTTPS client, check, download, state and commands, run
# against a loopback HTTPS server the tests start with certificates made at test time.
file(GLOB_RECURSE QV_UPDATE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/update/*.cpp)
add_executable(update_tests ${QV_UPDATE_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app/bridge/recording_host.cpp)
target_include_directories(update_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(update_tests PRIVATE ${QV_WARNINGS})
target_compile_definitions(update_tests PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QV_QVTOOL="$<TARGET_FILE:qvtool>")
target_link_libraries(update_tests PRIVATE quarvel_bridge GTest::gtest GTest::gmock GTest::gtest_main)
qv_discover_gtests(update_tests 300)
# The installing tests run the real program as the update helper.
target_compile_definitions(update_tests PRIVATE QV_QUARVEL="$<TARGET_FILE:quarvel>")
add_dependencies(update_tests quarvel)

# The child process of the install crash-safety test (tests/app/host/update_crash_test.cpp): runs
# the replace sequence and kills itself at a chosen file operation. It sits beside the program.
add_executable(update_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/crash/update_crash_child.cpp)
set_target_properties(update_crash_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_options(update_crash_child PRIVATE ${QV_WARNINGS})
target_link_libraries(update_crash_child PRIVATE quarvel_bridge)
add_dependencies(app_tests update_crash_child)
