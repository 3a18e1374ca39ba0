# Tests of the desktop program: the host and bridge library without a window (gtest), the page's
# pure modules (node --test), the page in Debian's chromium (playwright-core) and the real window
# under Xvfb with a small window manager.
file(GLOB_RECURSE QV_APP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/*.cpp)
# The bridge and the updater have their own binaries (tests/components/bridge.cmake, update.cmake).
list(FILTER QV_APP_TEST_SOURCES EXCLUDE REGEX "/app/(bridge|update)/")
add_executable(app_tests ${QV_APP_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/test_support.cpp)
target_include_directories(app_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(app_tests PRIVATE ${QV_WARNINGS})
target_compile_definitions(app_tests PRIVATE
  QV_QVTOOL="$<TARGET_FILE:qvtool>" QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QV_QUARVEL="$<TARGET_FILE:quarvel>" QV_PAGE_BUILD_DIR="${CMAKE_BINARY_DIR}/page")
add_dependencies(app_tests quarvel qvtool)
target_link_libraries(app_tests PRIVATE quarvel_app GTest::gtest GTest::gmock)
qv_discover_gtests(app_tests 300)

# A helper that writes every served page file as the page server answers it, for the page tests.
add_executable(page_dump ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_dump.cpp)
target_link_libraries(page_dump PRIVATE quarvel_app)
qv_browser_test_helper(page_dump)

find_program(QV_NODE_FOR_TESTS node)
if(QV_NODE_FOR_TESTS)
  add_test(NAME page.node_modules
    COMMAND ${QV_NODE_FOR_TESTS} --test ${CMAKE_CURRENT_SOURCE_DIR}/page/)
  set_tests_properties(page.node_modules PROPERTIES ENVIRONMENT "QV_PAGE_DIR=${CMAKE_BINARY_DIR}/page")
  add_test(NAME page.chromium
    COMMAND ${QV_NODE_FOR_TESTS} --test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page.test.mjs)
  set_tests_properties(page.chromium PROPERTIES TIMEOUT 900
    ENVIRONMENT "QV_PAGE_DUMP=$<TARGET_FILE:page_dump>;QV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # The page's dialogs, browse view and screenshots; the screenshots are kept in the build folder.
  # Each file runs many pages one after the other: on a loaded machine it gets the suite's limit.
  foreach(part dialogs browse shots extract save preview tools settings update direction)
    add_test(NAME page.chromium.${part}
      COMMAND ${QV_NODE_FOR_TESTS} --test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_${part}.test.mjs)
    set_tests_properties(page.chromium.${part} PROPERTIES TIMEOUT 900
      ENVIRONMENT "QV_PAGE_DUMP=$<TARGET_FILE:page_dump>;QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/artefacts/page")
  endforeach()
  # The page on the real bridge: every message goes to `qvbridge --concurrent`, every event comes back.
  foreach(part bridge bridge_drops bridge_seams bridge_extract bridge_dialogs bridge_names)
    string(REPLACE "_" "." name ${part})
    add_test(NAME page.${name}
      COMMAND ${QV_NODE_FOR_TESTS} --test ${CMAKE_CURRENT_SOURCE_DIR}/e2e/page_${part}.test.mjs)
    set_tests_properties(page.${name} PROPERTIES TIMEOUT 900
      ENVIRONMENT "QV_PAGE_DUMP=$<TARGET_FILE:page_dump>;QV_SOURCE_DIR=${CMAKE_SOURCE_DIR};QV_QVBRIDGE=$<TARGET_FILE:qvbridge>;QV_ARTIFACT_DIR=${CMAKE_BINARY_DIR}/artefacts/page")
  endforeach()
endif()

# A window test takes a minute or two on a quiet machine; its own steps each wait a bounded time.
# The limit here only ends a test that hangs: a machine busy with other work has made one take
# five times as long.
add_test(NAME window.real
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/window_test.sh $<TARGET_FILE:quarvel> $<TARGET_FILE:drag_source>)
set_tests_properties(window.real PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)

# Offers a file by dragging it (text/uri-list), for the real-window drop test.
add_executable(drag_source ${CMAKE_CURRENT_SOURCE_DIR}/e2e/drag_source.cpp)
target_link_libraries(drag_source PRIVATE PkgConfig::GTK3)
qv_browser_test_helper(drag_source)
set_tests_properties(window.real PROPERTIES SKIP_RETURN_CODE 77)

# Takes files dropped on it and prints their URIs, for the real-window drag-out test.
add_executable(drop_target ${CMAKE_CURRENT_SOURCE_DIR}/e2e/drop_target.cpp)
target_link_libraries(drop_target PRIVATE PkgConfig::GTK3)
qv_browser_test_helper(drop_target)
add_test(NAME window.drag_out
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/drag_out_test.sh $<TARGET_FILE:quarvel> $<TARGET_FILE:drop_target>)
set_tests_properties(window.drag_out PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# The desktop services of the real window: file dialogs typed into with xdotool, the clipboard,
# default programs from the test's XDG folders and a file manager on a private session bus.
add_executable(desktop_helper ${CMAKE_CURRENT_SOURCE_DIR}/e2e/desktop_helper.cpp)
target_link_libraries(desktop_helper PRIVATE PkgConfig::GTK3)
qv_browser_test_helper(desktop_helper)
add_test(NAME window.desktop
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/desktop_test.sh $<TARGET_FILE:quarvel> $<TARGET_FILE:desktop_helper>)
set_tests_properties(window.desktop PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# Extraction, the batch queue, saving, new archives and cancelling in the real window, checked
# against unzip and 7zz.
add_test(NAME window.packing
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/packing_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.packing PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# The preview pane, thumbnails, archive tools and settings in the real window, checked with peers.
add_test(NAME window.tools
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/tools_window_test.sh $<TARGET_FILE:quarvel> $<TARGET_FILE:quarvel-sfx> $<TARGET_FILE:quarvel-preview>)
set_tests_properties(window.tools PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# Real keys in the browse view: buttons pressed by Enter and Space, the list's keys, the menu bar.
add_test(NAME window.keys
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/keys_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.keys PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# Commands act on what the user chose: the context-menu key, ranges after a re-sort or a collapse,
# rows hidden by a collapse, folder rows of search results and the flat view, batch rename.
add_test(NAME window.selection
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/selection_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.selection PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# A held Enter in fields and dialogs that take it, the key repeated by the X server.
add_test(NAME window.held_keys
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/held_keys_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.held_keys PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# Keys held outside dialogs act once; a key released in another window leaves the next press whole.
add_test(NAME window.held_page_keys
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/held_page_keys_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.held_page_keys PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# A key held while the focus leaves the window and comes back acts once; one released elsewhere acts again.
add_test(NAME window.held_keys_refocus
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/held_keys_refocus_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.held_keys_refocus PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# Focus rings of a dialog's buttons reached by Tab after a mouse click, light and dark.
add_test(NAME window.focus
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/focus_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.focus PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# A large leftover in the temporary root does not hold the window back.
add_test(NAME window.start_purge
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/start_purge_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.start_purge PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# Name fields keep their text while the window is away, and commit on Enter or on leaving them.
add_test(NAME window.name_fields
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/name_fields_window_test.sh $<TARGET_FILE:quarvel>)
set_tests_properties(window.name_fields PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# What is added goes to the folder of the chosen row, also while a collapsed folder hides the row.
add_test(NAME window.add_target
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/add_target_window_test.sh $<TARGET_FILE:quarvel> $<TARGET_FILE:desktop_helper>)
set_tests_properties(window.add_target PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
# A failing real-window test leaves a screenshot of the screen here (tests/e2e/window_lib.sh).
set_tests_properties(window.real window.drag_out window.desktop window.packing window.tools window.keys window.selection
  window.held_keys window.held_page_keys window.held_keys_refocus window.focus window.start_purge window.name_fields window.add_target
  PROPERTIES
  ENVIRONMENT "QV_SHOT_DIR=${CMAKE_BINARY_DIR}/artefacts/window")
