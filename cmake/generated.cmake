# Sources generated at build time and compiled into nuvelo_core: the embedded pages (pages/*.html, byte for byte),
# the scripts that page windows get ahead of their own, and the 32x32 window icon decoded to RGBA.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::PNG)

set(GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${GENERATED_DIR})

file(GLOB PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/pages/*.html)
set(PAGE_ARGS)
foreach(page ${PAGE_FILES})
  get_filename_component(name ${page} NAME)
  list(APPEND PAGE_ARGS "/${name}=${page}")
endforeach()
add_custom_command(
  OUTPUT ${GENERATED_DIR}/embedded_pages.cpp
  COMMAND embed_assets files ${GENERATED_DIR}/embedded_pages.cpp embedded_pages ${PAGE_ARGS}
  DEPENDS embed_assets ${PAGE_FILES}
  COMMENT "Embedding pages/*.html"
  VERBATIM)

# The order here is the order in which a page window runs them: the core bridge first.
set(BRIDGE_NAMES core autostart dialog global_shortcut notification opener updater)
set(BRIDGE_ARGS)
set(BRIDGE_FILES)
foreach(name ${BRIDGE_NAMES})
  set(file ${CMAKE_SOURCE_DIR}/src/context/bridge/${name}.js)
  list(APPEND BRIDGE_FILES ${file})
  list(APPEND BRIDGE_ARGS "${name}=${file}")
endforeach()
add_custom_command(
  OUTPUT ${GENERATED_DIR}/embedded_bridge.cpp
  COMMAND embed_assets files ${GENERATED_DIR}/embedded_bridge.cpp embedded_bridge_sources ${BRIDGE_ARGS}
  DEPENDS embed_assets ${BRIDGE_FILES}
  COMMENT "Embedding the bridge scripts"
  VERBATIM)

add_custom_command(
  OUTPUT ${GENERATED_DIR}/embedded_icon.cpp
  COMMAND embed_assets icon ${GENERATED_DIR}/embedded_icon.cpp embedded_window_icon
          ${CMAKE_SOURCE_DIR}/icons/32x32.png
  DEPENDS embed_assets ${CMAKE_SOURCE_DIR}/icons/32x32.png
  COMMENT "Decoding the window icon"
  VERBATIM)

target_sources(nuvelo_core PRIVATE ${GENERATED_DIR}/embedded_pages.cpp ${GENERATED_DIR}/embedded_bridge.cpp
                                   ${GENERATED_DIR}/embedded_icon.cpp)
