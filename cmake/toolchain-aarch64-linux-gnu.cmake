# Cross build for Linux arm64 (glibc) with Debian's cross compiler
# (g++-aarch64-linux-gnu). Libraries are found only in the prefix that
# scripts/cross-deps.sh fills for this triple and in the compiler's own
# sysroot: nothing of the build machine's x86-64 /usr may be picked up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KV_CROSS_TRIPLE aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake")
