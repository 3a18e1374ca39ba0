# The desktop program `quarvel`: the GTK-free host and bridge library (tested without a window),
# the page files embedded at build time, and the executable with its GTK window and web view.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The keys down when the window gets the focus back are asked of the X display.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
find_program(QV_NODE node REQUIRED)

set(QV_PAGE_NAMES index.html app.js app.css archive-tree.js archive-doc.js archive-split.js logo.png)
set(QV_PAGE_BUILT "")
set(QV_PAGE_EMBED "")
# app.js is joined from the parts under page/app/; every part is a source of it.
file(GLOB QV_PAGE_APP_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/page/app/*.js)
set(QV_PAGE_SOURCES ${QV_PAGE_APP_PARTS})
foreach(name ${QV_PAGE_NAMES})
  if(NOT name STREQUAL "app.js")
    list(APPEND QV_PAGE_SOURCES ${CMAKE_SOURCE_DIR}/page/${name})
  endif()
  list(APPEND QV_PAGE_BUILT ${CMAKE_BINARY_DIR}/page/${name})
  list(APPEND QV_PAGE_EMBED "${name}=${CMAKE_BINARY_DIR}/page/${name}")
endforeach()

# The page as served, with the Lucide icons filled in.
add_custom_command(
  OUTPUT ${QV_PAGE_BUILT}
  COMMAND ${QV_NODE} ${CMAKE_SOURCE_DIR}/tools/web/build-page.mjs ${CMAKE_SOURCE_DIR}/page ${CMAKE_BINARY_DIR}/page
  DEPENDS ${QV_PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/tools/web/build-page.mjs
          ${CMAKE_SOURCE_DIR}/tools/web/package-lock.json
  COMMENT "Preparing the page files")

string(JOIN "|" QV_PAGE_EMBED_ARG ${QV_PAGE_EMBED})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/page_files.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_BINARY_DIR}/generated/page_files.cpp -DNAMESPACE=qv::host
          -DFUNCTION=page_files -DINCLUDE=app/host/page_files.h "-DFILES=${QV_PAGE_EMBED_ARG}"
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${QV_PAGE_BUILT} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the page files"
  VERBATIM)

# Host services and the command bridge; no GTK here, so tests drive them without a window.
# As for the bridge, what reads no build setting is compiled once for every build of the program.
file(GLOB QV_APP_SOURCES CONFIGURE_DEPENDS src/app/host/*.cpp)
qv_split_by_build_settings("${QV_APP_SOURCES}" QV_APP_VERSIONED QV_APP_SHARED)
add_library(quarvel_app_shared OBJECT ${QV_APP_SHARED} ${CMAKE_BINARY_DIR}/generated/page_files.cpp)
target_include_directories(quarvel_app_shared PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quarvel_app_shared PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel_app_shared PUBLIC quarvel_bridge quarvel_engine)
add_library(quarvel_app STATIC ${QV_APP_VERSIONED} $<TARGET_OBJECTS:quarvel_app_shared>)
target_include_directories(quarvel_app PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(quarvel_app PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel_app PUBLIC quarvel_bridge quarvel_engine)

file(GLOB QV_WINDOW_SOURCES CONFIGURE_DEPENDS src/app/host/gtk/*.cpp)
qv_split_by_build_settings("${QV_WINDOW_SOURCES}" QV_WINDOW_VERSIONED QV_WINDOW_SHARED)
add_library(quarvel_window_shared OBJECT ${QV_WINDOW_SHARED})
target_compile_options(quarvel_window_shared PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel_window_shared PUBLIC quarvel_app PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11)
add_executable(quarvel ${QV_WINDOW_VERSIONED} $<TARGET_OBJECTS:quarvel_window_shared>)
target_compile_options(quarvel PRIVATE ${QV_WARNINGS})
target_link_libraries(quarvel PRIVATE quarvel_app PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::X11)
set_target_properties(quarvel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Beside the program: its icon for the desktop entry, and the file-manager menu scripts in scripts/.
set(QV_DESKTOP_SCRIPTS install.sh uninstall.sh common.sh)
set(QV_DESKTOP_FILES ${CMAKE_BINARY_DIR}/quarvel.png)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/quarvel.png
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/page/logo.png ${CMAKE_BINARY_DIR}/quarvel.png
  DEPENDS ${CMAKE_SOURCE_DIR}/page/logo.png VERBATIM)
foreach(script ${QV_DESKTOP_SCRIPTS})
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/scripts/${script}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/tools/desktop/${script} ${CMAKE_BINARY_DIR}/scripts/${script}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/desktop/${script} VERBATIM)
  list(APPEND QV_DESKTOP_FILES ${CMAKE_BINARY_DIR}/scripts/${script})
endforeach()
add_custom_target(quarvel_desktop_files ALL DEPENDS ${QV_DESKTOP_FILES})
add_dependencies(quarvel quarvel_desktop_files)
