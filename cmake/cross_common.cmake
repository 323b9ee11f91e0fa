# What every cross toolchain file shares, for the triple KV_CROSS_TRIPLE:
# the compilers <triple>-gcc and <triple>-g++ (with KV_CROSS_COMPILER_SUFFIX
# after the name when it is set; through ccache as every build is, with
# its base directory at the source tree: cmake/compiler_cache.cmake), and
# library searches confined to the prefix that scripts/cross-deps.sh fills
# (KV_CROSS_PREFIX, default build/cross-deps/<triple>) and the compiler's
# sysroot /usr/<triple>.
set(CMAKE_C_COMPILER ${KV_CROSS_TRIPLE}-gcc${KV_CROSS_COMPILER_SUFFIX})
set(CMAKE_CXX_COMPILER ${KV_CROSS_TRIPLE}-g++${KV_CROSS_COMPILER_SUFFIX})

# The toolchain file is read again for each of CMake's trial compilations,
# where cache variables are not set: the prefix travels in the environment.
if(NOT KV_CROSS_PREFIX)
  if(DEFINED ENV{KV_CROSS_PREFIX})
    set(KV_CROSS_PREFIX "$ENV{KV_CROSS_PREFIX}")
  else()
    # A link into the machine's cache of built libraries: its target is
    # what the libraries' pkg-config files name, so searches are confined
    # to that.
    get_filename_component(KV_CROSS_PREFIX
      "${CMAKE_CURRENT_LIST_DIR}/../build/cross-deps/${KV_CROSS_TRIPLE}" REALPATH)
  endif()
endif()
set(ENV{KV_CROSS_PREFIX} "${KV_CROSS_PREFIX}")
if(NOT EXISTS "${KV_CROSS_PREFIX}/lib/pkgconfig/gmpxx.pc")
  message(FATAL_ERROR "${KV_CROSS_PREFIX} holds no libraries for ${KV_CROSS_TRIPLE}: "
                      "run bash scripts/cross-deps.sh ${KV_CROSS_TRIPLE}")
endif()

set(CMAKE_FIND_ROOT_PATH "${KV_CROSS_PREFIX}" "/usr/${KV_CROSS_TRIPLE}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${KV_CROSS_PREFIX}")
# pkg-config reads only the prefix's modules (GMP's), not the build
# machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${KV_CROSS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
