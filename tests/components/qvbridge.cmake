# The bridge driven from a shell through qvbridge, against archives made by zip and unzip.
add_test(NAME qvbridge.shell COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/qvbridge_test.sh $<TARGET_FILE:qvbridge>)
set_tests_properties(qvbridge.shell PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# The extraction limits reach the copies handed out, not edits and conversions; room to stage is checked.
add_test(NAME qvbridge.limits COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/qvbridge_limits_test.sh $<TARGET_FILE:qvbridge>)
set_tests_properties(qvbridge.limits PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# The bridge's large temporary files: a tarball's image bounded, cancelled and removed at quit with
# the joined copy of a volume set and the folder of a failed drag.
add_test(NAME qvbridge.temp_files COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/qvbridge_temp_files_test.sh $<TARGET_FILE:qvbridge>)
set_tests_properties(qvbridge.temp_files PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
if(QV_SANITIZE)
  # The sanitizers' shadow memory and quarantine make a peak RSS say nothing about our buffers.
  set_tests_properties(qvbridge.temp_files PROPERTIES ENVIRONMENT QV_SANITIZED=1)
endif()
# Text previews of entries larger than the preview's limit, through the bridge.
add_test(NAME qvbridge.preview COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/qvbridge_preview_test.sh $<TARGET_FILE:qvbridge>)
set_tests_properties(qvbridge.preview PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# Edits, creation and path commands: folder adds, refused names, spanned ZIP sets, folder times,
# text saves in a code page.
add_test(NAME qvbridge.edits COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/qvbridge_edits_test.sh $<TARGET_FILE:qvbridge>)
set_tests_properties(qvbridge.edits PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# bsdtar ends with qvtool or the bridge that started it, whichever thread started it.
add_test(NAME helpers.end COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/helpers_end_test.sh $<TARGET_FILE:qvtool> $<TARGET_FILE:qvbridge>)
set_tests_properties(helpers.end PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
