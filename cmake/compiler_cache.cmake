# The compiler cache: every build of this tree (each preset, the fuzzers,
# an installed package's source build) compiles through ccache when it is
# installed, so an object compiled once with the same flags is reused by
# the next build, in this folder or in another clone.
#
# A launcher already chosen (CMAKE_<LANG>_COMPILER_LAUNCHER, from the cache
# or the environment) is kept. KV_COMPILER_CACHE=OFF compiles without it.
#
# Two settings make a clone in another folder hit what an earlier one
# stored: the launcher runs ccache with its base directory at this source
# tree, so absolute paths below it are hashed as relative ones; and the
# compilers map this tree's path to "." in debug information and __FILE__,
# so the objects do not differ by where the clone lies either (ccache then
# leaves the build folder's absolute path out of the hash as well).
option(KV_COMPILER_CACHE "Compile through ccache when it is installed" ON)

add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")

if(KV_COMPILER_CACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KV_CCACHE_PROGRAM ccache)
  if(KV_CCACHE_PROGRAM)
    set(launcher "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" "${KV_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    message(STATUS "Compiler cache: ${KV_CCACHE_PROGRAM} (base directory ${CMAKE_SOURCE_DIR})")
  endif()
endif()
