# The deb-src line that scripts/bootstrap derives from the system's apt sources, on sample files.
add_test(NAME apt_deb_src COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/scripts/apt_deb_src_test.py)
