# Optional system libraries: each found one is linked into the core library.
# Add a module's dependency here as  kavri_pkg(NAME pkg-config-name [DEFINE]).
set(KAVRI_EXTRA_LIBS "")
set(KAVRI_EXTRA_DEFINES "")
macro(kavri_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  list(APPEND KAVRI_EXTRA_LIBS PkgConfig::${name})
endmacro()

kavri_pkg(TURBOJPEG libturbojpeg)
kavri_pkg(PNG libpng)
kavri_pkg(TIFF libtiff-4)
kavri_pkg(GLU glu)
if(KAVRI_GPU)
  kavri_pkg(EGL egl)
  kavri_pkg(GLES glesv2)
  list(APPEND KAVRI_EXTRA_DEFINES KAVRI_HAVE_GPU=1)
endif()
kavri_pkg(FREETYPE freetype2)
kavri_pkg(FONTCONFIG fontconfig)
kavri_pkg(CURL libcurl)
kavri_pkg(SODIUM libsodium)

# The update site and the Ed25519 public key (64 hex digits) that signs its installers. Without a
# key every installer is refused.
set(KAVRI_UPDATE_SITE "https://updates.kavriconverter.invalid" CACHE STRING "Base address of the update site")
set(KAVRI_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key of the update installers, as 64 hex digits")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/app_update/update_config.cpp PROPERTIES COMPILE_DEFINITIONS
  "KAVRI_UPDATE_SITE=\"${KAVRI_UPDATE_SITE}\";KAVRI_UPDATE_PUBLIC_KEY=\"${KAVRI_UPDATE_PUBLIC_KEY}\"")
