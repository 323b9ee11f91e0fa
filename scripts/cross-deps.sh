#!/usr/bin/env bash
# Builds the libraries that a prebuilt addon for another architecture links
# in, for the target triple given, into its own prefix (default
# build/cross-deps/<triple>): lib/*.a, include/, lib/pkgconfig/*.pc and the
# CMake package files the build finds there. The CMake toolchain file of
# that triple (cmake/toolchain-<triple>.cmake) searches only this prefix
# and the cross compiler's own sysroot, never the build machine's /usr.
#   bash scripts/cross-deps.sh aarch64-linux-gnu [prefix]
#
# - GMP: built from Debian's source package of the version installed for
#   the build machine (libgmp-dev), as position-independent code, by the
#   cross compiler (Debian's libgmp.a is not PIC).
# - OpenSSL: for Linux, Debian's own static archives of the target
#   architecture (libssl-dev:<arch>, through multiarch), which are PIC; its
#   headers are copied in with the architecture's configuration headers
#   beside them. For Windows (mingw-w64), which Debian does not package it
#   for, built from Debian's source package of the version installed for
#   the build machine (libssl-dev).
# - nlohmann-json: header-only; its headers and CMake package are copied.
#
# Without a prefix given, the libraries are built once per machine, as
# scripts/static-deps.sh builds its own: into a folder of the same cache
# ($KVSTORE_STATIC_DEPS_CACHE, by default ~/.cache/kvstore-native/static-deps)
# named from the triple and everything the build depends on (this recipe,
# the compiler's version, the Debian versions of GMP, OpenSSL and
# nlohmann-json), and
# build/cross-deps/<triple> is a symbolic link to it: another clone, or the
# next run after build/ was removed, builds nothing.
#
# Needs: the cross compiler (<triple>-gcc, <triple>-g++), apt-get,
# dpkg-source (dpkg-dev), m4, make, flock; ccache is used when present.
set -euo pipefail
triple="${1:?usage: cross-deps.sh <target triple> [prefix]}"
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

# The compilers are <triple>-gcc<suffix>: mingw-w64's posix-threads
# variant, which std::thread needs.
suffix=""
case "$triple" in
  aarch64-linux-gnu) arch=arm64 ;;
  x86_64-w64-mingw32) arch=windows suffix=-posix ;;
  *) echo "cross-deps: no recipe for $triple" >&2; exit 1 ;;
esac
launcher=""
command -v ccache > /dev/null && launcher="ccache "

if [ -n "${2:-}" ]; then
  prefix="$(realpath -m "$2")"
  link=""
else
  home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
  cache="$(realpath -m "${KVSTORE_STATIC_DEPS_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/kvstore-native/static-deps}")"
  openssl_for="libssl-dev:$arch"
  [ "$arch" = windows ] && openssl_for="libssl-dev:$(dpkg --print-architecture)"
  key="$(printf '%s\n' "$triple" "$(cat "${BASH_SOURCE[0]}")" "$("$triple-gcc$suffix" -dumpfullversion)" \
           "$(dpkg-query -W -f='${source:Version}' libgmp-dev)" \
           "$(dpkg-query -W -f='${Version}' "$openssl_for" 2>/dev/null || true)" \
           "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev 2>/dev/null || true)" | sha256sum | cut -c1-16)"
  prefix="$cache/cross-$triple-$key"
  link="$root/build/cross-deps/$triple"
  mkdir -p "$cache" "$(dirname "$link")"
  # One build of a folder at a time (clones building at once wait here); a
  # folder without its mark of completion is built again.
  exec 9> "$prefix.lock"
  flock 9
  # A folder there from before the cache (a real one, not a link) goes.
  [ -L "$link" ] || rm -rf "$link"
  if [ -f "$prefix/.complete" ]; then
    ln -sfn "$prefix" "$link.new" && mv -T "$link.new" "$link"
    exit 0
  fi
  rm -rf "$prefix"
fi
work="$prefix/work"

# apt confined to a folder of its own (apt_private).
. "$(dirname "${BASH_SOURCE[0]}")/apt-private.sh"

# Debian's source package NAME at VERSION, unpacked into $work/NAME/src
# (the first try quiet; its output is shown only when the second fails).
unpack_source() {
  local name=$1 version=$2
  rm -rf "$work/$name" && mkdir -p "$work/$name"
  (cd "$work/$name" && apt-get "${APT_OPTS[@]}" -qq source --download-only "$name=$version" >/dev/null 2>&1 \
     || apt-get "${APT_OPTS[@]}" source --download-only "$name=$version")
  dpkg-source -x "$work/$name/${name}"_*.dsc "$work/$name/src" > "$work/$name/unpack.log" 2>&1 \
    || { cat "$work/$name/unpack.log" >&2; exit 1; }
}

build_gmp() {
  if [ -f "$prefix/lib/libgmpxx.a" ] && [ -f "$prefix/lib/pkgconfig/gmpxx.pc" ]; then
    return 0
  fi
  local version
  version="$(dpkg-query -W -f='${source:Version}' libgmp-dev)"
  echo "cross-deps: GMP $version for $triple from Debian's source package, built as PIC"
  apt_private "$work" cross-deps
  unpack_source gmp "$version"
  cd "$work/gmp/src"
  # Debian's source leaves out the manual, which the shipped configure
  # script still lists: an empty makefile stands in for it.
  mkdir -p doc && printf '.DEFAULT:\n\t@:\n' > doc/Makefile.in
  # The generic code of the target's base architecture (ARMv8-A for
  # arm64), so that the library runs on every processor of it.
  ./configure --host="$triple" --prefix="$prefix" --enable-cxx --with-pic --disable-shared \
    CC="${launcher}$triple-gcc$suffix" CXX="${launcher}$triple-g++$suffix" \
    > "$work/gmp/configure.log" 2>&1 || { tail -20 "$work/gmp/configure.log" >&2; exit 1; }
  make -j"$jobs" > "$work/gmp/make.log" 2>&1 || { tail -20 "$work/gmp/make.log" >&2; exit 1; }
  make install > "$work/gmp/install.log" 2>&1
  cd "$root"
  rm -rf "$work/gmp/src"
}

stage_openssl() {
  if [ "$arch" = windows ]; then build_openssl; return; fi
  local libdir="/usr/lib/$triple"
  if [ ! -f "$libdir/libssl.a" ] || [ ! -d "/usr/include/$triple/openssl" ]; then
    echo "cross-deps: OpenSSL for $triple is missing: apt-get install libssl-dev:$arch" >&2
    exit 1
  fi
  rm -rf "$prefix/include/openssl"
  mkdir -p "$prefix/include/openssl" "$prefix/lib"
  cp -a /usr/include/openssl/. "/usr/include/$triple/openssl/." "$prefix/include/openssl/"
  cp -a "$libdir/libssl.a" "$libdir/libcrypto.a" "$prefix/lib/"
}

build_openssl() {
  if [ -f "$prefix/lib/libssl.a" ] && [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/ssl.h" ]; then
    return 0
  fi
  local version
  version="$(dpkg-query -W -f='${source:Version}' "libssl-dev:$(dpkg --print-architecture)")"
  echo "cross-deps: OpenSSL $version for $triple from Debian's source package, static"
  apt_private "$work" cross-deps
  unpack_source openssl "$version"
  cd "$work/openssl/src"
  # Only the two libraries (no programs, tests or engines); the
  # libraries find no configuration file or module on the user's machine.
  CC="${launcher}$triple-gcc$suffix" AR="$triple-ar" RANLIB="$triple-ranlib" RC="$triple-windres" \
    ./Configure mingw64 no-shared no-module no-engine no-tests no-legacy \
      --prefix="$prefix" --libdir=lib > "$work/openssl/configure.log" 2>&1 \
    || { tail -20 "$work/openssl/configure.log" >&2; exit 1; }
  make -j"$jobs" build_libs > "$work/openssl/make.log" 2>&1 || { tail -20 "$work/openssl/make.log" >&2; exit 1; }
  make install_dev > "$work/openssl/install.log" 2>&1 || { tail -20 "$work/openssl/install.log" >&2; exit 1; }
  cd "$root"
  rm -rf "$work/openssl/src"
}

stage_nlohmann_json() {
  rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  cp -a /usr/include/nlohmann "$prefix/include/"
  # Its package files locate the headers relative to themselves.
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

build_gmp
stage_openssl
stage_nlohmann_json
if [ -n "$link" ]; then
  rm -rf "$work"
  touch "$prefix/.complete"
  ln -sfn "$prefix" "$link.new" && mv -T "$link.new" "$link"
fi
