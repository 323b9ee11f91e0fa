# Cross build for Windows x64 with Debian's mingw-w64 compiler, in its
# posix-threads variant (g++-mingw-w64-x86-64-posix), which std::thread
# needs. Libraries are found only in the prefix that scripts/cross-deps.sh
# fills for this triple and in the compiler's own sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KV_CROSS_TRIPLE x86_64-w64-mingw32)
set(KV_CROSS_COMPILER_SUFFIX -posix)
set(CMAKE_RC_COMPILER ${KV_CROSS_TRIPLE}-windres)
include("${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake")
