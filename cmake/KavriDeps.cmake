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
