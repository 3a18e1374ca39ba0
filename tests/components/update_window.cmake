# Installing an update in the real window: two test-only builds of the program, as 1.2.0 and as
# 1.3.0, both talking to a loopback update server on a fixed port that the test starts, trusting a
# CA and a release key made when the tests are configured (tests/e2e/update_keys.sh).
find_program(QV_OPENSSL_FOR_TESTS openssl)
set(QV_E2E_UPDATE_PORT 47231 CACHE STRING "Loopback port of the install window test's update server")
set(QV_E2E_UPDATE_DIR ${CMAKE_BINARY_DIR}/update-e2e)
if(QV_OPENSSL_FOR_TESTS AND NOT EXISTS ${QV_E2E_UPDATE_DIR}/release.pub.b64)
  execute_process(COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/update_keys.sh ${QV_E2E_UPDATE_DIR} RESULT_VARIABLE qv_keys_rc)
endif()

if(EXISTS ${QV_E2E_UPDATE_DIR}/release.pub.b64)
  file(READ ${QV_E2E_UPDATE_DIR}/release.pub.b64 QV_E2E_RELEASE_KEY)
  string(STRIP "${QV_E2E_RELEASE_KEY}" QV_E2E_RELEASE_KEY)

  # The program's bridge, host library and window, compiled as `version` against the test server:
  # only the sources that read those settings are compiled again (cmake/build_settings.cmake).
  function(add_quarvel_test_build name version)
    set(defs "QV_VERSION=\"${version}\"" "QV_UPDATE_HOST=\"localhost:${QV_E2E_UPDATE_PORT}\""
             "QV_UPDATE_CA_FILE=\"${QV_E2E_UPDATE_DIR}/ca.pem\"" "QV_UPDATE_PUBKEY=\"${QV_E2E_RELEASE_KEY}\"")
    add_library(${name}_bridge STATIC ${QV_BRIDGE_VERSIONED} $<TARGET_OBJECTS:quarvel_bridge_shared>)
    target_compile_definitions(${name}_bridge PRIVATE ${defs})
    target_include_directories(${name}_bridge PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name}_bridge PUBLIC quarvel_engine CURL::libcurl)
    add_library(${name}_app STATIC ${QV_APP_VERSIONED} $<TARGET_OBJECTS:quarvel_app_shared>)
    target_compile_definitions(${name}_app PRIVATE ${defs})
    target_link_libraries(${name}_app PUBLIC ${name}_bridge quarvel_engine)
    add_executable(${name} ${QV_WINDOW_VERSIONED} $<TARGET_OBJECTS:quarvel_window_shared>)
    target_compile_definitions(${name} PRIVATE ${defs})
    target_link_libraries(${name} PRIVATE ${name}_app PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/update-e2e)
    qv_browser_test_helper(${name} ${name}_app ${name}_bridge)
  endfunction()
  add_quarvel_test_build(quarvel_as_1_2_0 1.2.0)
  add_quarvel_test_build(quarvel_as_1_3_0 1.3.0)

  add_test(NAME window.update
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/update_window_test.sh $<TARGET_FILE:quarvel_as_1_2_0>
            $<TARGET_FILE:quarvel_as_1_3_0> ${QV_E2E_UPDATE_DIR} ${QV_E2E_UPDATE_PORT}
            ${CMAKE_CURRENT_SOURCE_DIR}/app/update/fixture_server.py)
  set_tests_properties(window.update PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endif()
