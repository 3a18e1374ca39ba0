# The bridge driven from a shell through qvbridge, against archives made by zip and unzip.
add_test(NAME qvbridge.shell COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/qvbridge_test.sh $<TARGET_FILE:qvbridge>)
set_tests_properties(qvbridge.shell PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
