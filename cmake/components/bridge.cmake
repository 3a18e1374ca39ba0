# The command bridge: the dispatcher and its command handlers, driven by JSON messages. It knows
# the window only through the HostLink interface, so it links no GTK and tests run it alone.
# The updater (src/app/update) is GTK-free too and sends its events through the bridge.
file(GLOB QV_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/bridge/*.cpp
     ${CMAKE_SOURCE_DIR}/src/app/update/*.cpp)
add_library(quarvel_bridge STATIC ${QV_BRIDGE_SOURCES})
target_include_directories(quarvel_bridge PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quarvel_bridge PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel_bridge PUBLIC quarvel_engine)
