# Optional system libraries: each found one is linked into the core library.
# Add a module's dependency here as  kavri_pkg(NAME pkg-config-name [DEFINE]).
set(KAVRI_EXTRA_LIBS "")
set(KAVRI_EXTRA_DEFINES "")
macro(kavri_pkg name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  list(APPEND KAVRI_EXTRA_LIBS PkgConfig::${name})
endmacro()
