# No include under src/ runs back up the layers (vocabulary, platform, core, codecs, back ends,
# archive operations, editing, updater, bridge, host).
add_test(NAME include_layers COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check_layers.py ${CMAKE_SOURCE_DIR}/src)
