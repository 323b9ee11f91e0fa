#!/usr/bin/env bash
# Sets a fresh machine up: installs the Debian packages the build needs that
# are missing (only those: naming an installed package would upgrade it),
# then installs the npm dependencies, which builds the addon.
set -euo pipefail
cd "$(dirname "$0")/.."

# m4 and xz-utils: building GMP from Debian's source package for the
# prebuilt binary (scripts/static-deps.sh, run by `npm pack`). ccache: the
# compiler cache every build compiles through (CMakeLists.txt).
packages=(build-essential cmake ninja-build pkg-config libgmp-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-14-dev nlohmann-json3-dev sqlite3 m4 xz-utils
          etcd-server etcd-client libssl-dev openssl ccache)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The prebuilt binaries for other platforms (scripts/prebuild.js, run by
# `npm pack`) and the emulators that test them (test/emulated/): for arm64
# Linux, Debian's cross compiler, the target's OpenSSL and C library
# through multiarch, and qemu's user-mode emulator; for Windows x64,
# mingw-w64's compiler in its posix-threads variant with its binutils
# (dlltool makes the Node-API import library), and Wine.
cross=(g++-aarch64-linux-gnu qemu-user-static libc6:arm64 libstdc++6:arm64 libssl-dev:arm64
       g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64)
missing=()
for p in "${cross[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages for the cross builds: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

npm ci
