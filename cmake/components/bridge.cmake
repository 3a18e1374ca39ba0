# The command bridge: the dispatcher and its command handlers, driven by JSON messages. It knows
# the window only through the HostLink interface, so it links no GTK and tests run it alone.
# The updater (src/app/update) is GTK-free too and sends its events through the bridge.
file(GLOB QV_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/bridge/*.cpp
     ${CMAKE_SOURCE_DIR}/src/app/update/*.cpp)
find_package(CURL REQUIRED)
# Compiled once for every build of the program: the sources that read no build setting.
qv_split_by_build_settings("${QV_BRIDGE_SOURCES}" QV_BRIDGE_VERSIONED QV_BRIDGE_SHARED)
add_library(quarvel_bridge_shared OBJECT ${QV_BRIDGE_SHARED})
target_include_directories(quarvel_bridge_shared PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quarvel_bridge_shared PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel_bridge_shared PUBLIC quarvel_engine CURL::libcurl)
# In batches, as the engine; the files listed define helpers under names their batch shares.
set_target_properties(quarvel_bridge_shared PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/app/bridge/cmd_create.cpp ${CMAKE_SOURCE_DIR}/src/app/bridge/cmd_disk.cpp
  ${CMAKE_SOURCE_DIR}/src/app/bridge/cmd_preview.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_library(quarvel_bridge STATIC ${QV_BRIDGE_VERSIONED} $<TARGET_OBJECTS:quarvel_bridge_shared>)
target_include_directories(quarvel_bridge PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quarvel_bridge PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel_bridge PUBLIC quarvel_engine CURL::libcurl)

# The update server this build talks to (host[:port]), the CA file vouching for it (empty: the
# system's store) and the release key (base64 of the raw Ed25519 public key) that signs manifests.
set(QV_UPDATE_HOST "quarvel.app" CACHE STRING "Update server host, optionally with :port")
set(QV_UPDATE_CA_FILE "" CACHE FILEPATH "CA file for the update server (empty: system store)")
set(QV_UPDATE_PUBKEY "" CACHE STRING "Release key: base64 of the raw Ed25519 public key")
# On the target rather than the source file, so test-only builds of the program can name another.
target_compile_definitions(quarvel_bridge PRIVATE
  "QV_UPDATE_HOST=\"${QV_UPDATE_HOST}\"" "QV_UPDATE_CA_FILE=\"${QV_UPDATE_CA_FILE}\"" "QV_UPDATE_PUBKEY=\"${QV_UPDATE_PUBKEY}\"")
