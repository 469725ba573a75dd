# The desktop program: src/app/ (GTK 3 + WebKitGTK 4.1 shell, start-up) over the core library,
# with the front-end files of ui/ embedded Brotli-compressed by tools/embed-assets.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT2GTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

# Host tool that writes the asset table; it runs at build time, so it never takes sanitizer flags.
add_executable(embed-assets ${CMAKE_SOURCE_DIR}/tools/embed-assets/embed_assets.cpp)
target_link_libraries(embed-assets PRIVATE PkgConfig::BROTLIENC)
target_compile_options(embed-assets PRIVATE -fno-sanitize=all)
target_link_options(embed-assets PRIVATE -fno-sanitize=all)

set(KAVRI_UI_FILES i18n.js index.html app.js styles.css icon.ico)
set(KAVRI_ASSET_ARGS "")
set(KAVRI_ASSET_DEPS "")
foreach(ui_file ${KAVRI_UI_FILES})
  list(APPEND KAVRI_ASSET_ARGS "/${ui_file}=${CMAKE_SOURCE_DIR}/ui/${ui_file}")
  list(APPEND KAVRI_ASSET_DEPS ${CMAKE_SOURCE_DIR}/ui/${ui_file})
endforeach()
set(KAVRI_ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${KAVRI_ASSET_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed-assets ${KAVRI_ASSET_TABLE} ${KAVRI_ASSET_ARGS}
  DEPENDS embed-assets ${KAVRI_ASSET_DEPS}
  COMMENT "Embedding ui/ (Brotli)"
  VERBATIM)

file(GLOB KAVRI_APP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/*.cpp)
list(REMOVE_ITEM KAVRI_APP_SOURCES ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
add_library(kavriconverter_app STATIC ${KAVRI_APP_SOURCES} ${KAVRI_ASSET_TABLE})
target_link_libraries(kavriconverter_app PUBLIC
  kavriconverter_lib PkgConfig::GTK3 PkgConfig::WEBKIT2GTK PkgConfig::BROTLIDEC)
target_compile_definitions(kavriconverter_app PUBLIC KAVRI_UI_DIR="${CMAKE_SOURCE_DIR}/ui")

add_executable(kavriconverter ${CMAKE_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(kavriconverter PRIVATE kavriconverter_app)
