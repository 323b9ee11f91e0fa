# kv_pkg_dependency(<target> <pkg-config module>)
#
# Defines the imported target <target> for a C/C++ library found through
# pkg-config. By default it links the shared library, as pkg-config gives it.
#
# With KV_STATIC_DEPS=ON it links the library's static archives instead (and
# those of the libraries it needs, from `pkg-config --static`), so that the
# addon carries them and depends on nothing but glibc. The archives must be
# built as position-independent code: the addon is a shared object. Debian's
# own static archives are not always PIC (libgmp.a is not), so the prebuilt
# binary's build puts PIC builds into a prefix named by CMAKE_PREFIX_PATH,
# whose pkg-config files are found before the system's. Another library is
# made static the same way: build it into that prefix, then call this
# function for its module.
function(kv_pkg_dependency target module)
  string(MAKE_C_IDENTIFIER "KV_PKG_${target}" prefix)
  string(TOUPPER "${prefix}" prefix)
  pkg_check_modules(${prefix} REQUIRED ${module})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  if(NOT KV_STATIC_DEPS)
    target_include_directories(${target} INTERFACE ${${prefix}_INCLUDE_DIRS})
    target_link_libraries(${target} INTERFACE ${${prefix}_LINK_LIBRARIES})
    return()
  endif()

  set(libs)
  foreach(lib IN LISTS ${prefix}_STATIC_LIBRARIES)
    if(lib MATCHES "^(c|m|dl|pthread|rt)$")
      # glibc's own libraries stay shared: they are what the addon may need.
      list(APPEND libs ${lib})
      continue()
    endif()
    find_library(KV_STATIC_LIB_${lib} NAMES lib${lib}.a
                 HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_DEFAULT_PATH)
    if(NOT KV_STATIC_LIB_${lib})
      message(FATAL_ERROR "KV_STATIC_DEPS: lib${lib}.a (for ${module}) not found in "
                          "${${prefix}_STATIC_LIBRARY_DIRS}")
    endif()
    list(APPEND libs ${KV_STATIC_LIB_${lib}})
  endforeach()
  message(STATUS "${module}: static archives ${libs}")
  # The headers: the system's own when it has the very same version (a
  # native build: the prefix's library is built from the same sources), so
  # that every object is compiled exactly as in the release build and the
  # compiler cache serves it from there; only the link differs. Otherwise
  # (another version, a cross build) the prefix's.
  set(includes ${${prefix}_STATIC_INCLUDE_DIRS})
  if(NOT CMAKE_CROSSCOMPILING)
    set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
    pkg_check_modules(${prefix}_SYSTEM QUIET ${module})
    if(${prefix}_SYSTEM_FOUND AND ${prefix}_SYSTEM_VERSION VERSION_EQUAL ${prefix}_VERSION)
      set(includes ${${prefix}_SYSTEM_INCLUDE_DIRS})
      message(STATUS "${module}: compiled against the system's headers of the same version")
    endif()
  endif()
  target_include_directories(${target} INTERFACE ${includes})
  target_link_libraries(${target} INTERFACE ${libs})
endfunction()
