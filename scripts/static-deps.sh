#!/usr/bin/env bash
# Builds the static libraries that the prebuilt addon links in, as
# position-independent code, and puts them in the prefix given (default
# build/static-deps): lib/*.a, include/, lib/pkgconfig/*.pc.
#
# Debian's libgmp.a cannot go into a shared object (it is not PIC), so GMP
# is built here from Debian's source package of the very version installed
# (libgmp-dev), with Debian's patches, fetched by apt through a private
# source list (the machine's apt configuration is left as it is). The build
# is "fat": it picks its assembly routines for the processor at run time, so
# the binary runs on any x86-64, not only on the kind that built it.
#
# Each library is built once per machine: into a cache folder outside the
# checkout, under a name made from everything its build depends on (the
# source version, the configure flags, the compiler and its target, the
# recipe itself). The prefix then holds symbolic links into that folder, so
# another clone, or the next run after `build/` was removed, builds
# nothing. The cache is $KVSTORE_STATIC_DEPS_CACHE, by default
# ${XDG_CACHE_HOME:-~/.cache}/kvstore-native/static-deps; removing a folder
# in it makes the next run build that library again.
#
# Another library is added the same way: a function that builds it into
# the prefix it is given, called through `cached` with the inputs of its
# build; CMake then finds it through its pkg-config file
# (cmake/pkg_dependency.cmake).
#
# Needs: apt-get, dpkg-source (dpkg-dev), m4, a C and a C++ compiler, make.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$(realpath -m "${1:-$root/build/static-deps}")"
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="$(realpath -m "${KVSTORE_STATIC_DEPS_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/kvstore-native/static-deps}")"
jobs="$(nproc)"
cc="${CC:-cc}"
cxx="${CXX:-c++}"
target="$("$cc" -dumpmachine)"

# What every library's build depends on beyond its own inputs: the compilers.
toolchain="$target $("$cc" -dumpfullversion) $("$cxx" -dumpfullversion)"

# The work folder of a build under way, removed however the script ends.
building=""
trap '[ -z "$building" ] || rm -rf "$building"' EXIT

# cached NAME VERSION BUILDER INPUTS...: the cache folder for NAME at
# VERSION built with INPUTS (with this toolchain and this builder), built first by
# `BUILDER INSTALL-PREFIX WORK DESTDIR` if it is not there yet. The builder
# configures for INSTALL-PREFIX (the folder's final path) and installs
# under DESTDIR; the result is moved into place in one step, so a build
# that stops half-way, or another one running at the same time, never
# leaves a half-filled folder behind.
cached() {
  local name=$1 version=$2 builder=$3
  shift 3
  local key entry
  # The builder's own text is an input too: a changed recipe builds anew.
  key="$(printf '%s\n' "$name" "$version" "$toolchain" "$@" "$(declare -f "$builder")" | sha256sum | cut -c1-16)"
  entry="$cache/$name-${version//:/_}-$target-$key"
  if [ ! -d "$entry" ]; then
    mkdir -p "$cache"
    building="$(mktemp -d "$cache/.build-$name-XXXXXX")"
    "$builder" "$entry" "$building" "$building/destdir"
    # Another run may have finished the same build meanwhile: keep its folder.
    mv -T "$building/destdir$entry" "$entry" 2>/dev/null || [ -d "$entry" ]
    rm -rf "$building"
    building=""
  else
    echo "static-deps: $name $version from the cache ($entry)" >&2
  fi
  # The prefix's files are links into the cache folder.
  mkdir -p "$prefix"
  cp -asf "$entry/." "$prefix/"
}

# apt confined to a folder of its own (apt_private).
. "$(dirname "${BASH_SOURCE[0]}")/apt-private.sh"

GMP_CONFIGURE=(--enable-fat --enable-cxx --with-pic --disable-shared)

# build_gmp INSTALL-PREFIX WORK DESTDIR
build_gmp() {
  local install_prefix=$1 work=$2 destdir=$3
  echo "static-deps: GMP $gmp_version from Debian's source package, built as PIC" >&2
  apt_private "$work" static-deps
  mkdir -p "$work/gmp"
  (cd "$work/gmp" && apt-get "${APT_OPTS[@]}" -qq source --download-only "gmp=$gmp_version" >/dev/null 2>&1 \
     || apt-get "${APT_OPTS[@]}" source --download-only "gmp=$gmp_version")
  # apt checked the files against the archive's signed index; dpkg-source
  # checks them against the .dsc (whose own signature it cannot check
  # without Debian's keyring, and says so: that warning goes to the log).
  dpkg-source -x "$work"/gmp/gmp_*.dsc "$work/gmp/src" > "$work/gmp/unpack.log" 2>&1 \
    || { cat "$work/gmp/unpack.log" >&2; exit 1; }
  # Debian's source leaves out the manual, which the shipped configure
  # script still lists: an empty makefile stands in for it.
  mkdir -p "$work/gmp/src/doc" && printf '.DEFAULT:\n\t@:\n' > "$work/gmp/src/doc/Makefile.in"
  (
    cd "$work/gmp/src"
    CC="$cc" CXX="$cxx" ./configure --prefix="$install_prefix" "${GMP_CONFIGURE[@]}" \
      > "$work/gmp/configure.log" 2>&1 || { tail -20 "$work/gmp/configure.log" >&2; exit 1; }
    make -j"$jobs" > "$work/gmp/make.log" 2>&1 || { tail -20 "$work/gmp/make.log" >&2; exit 1; }
    make install DESTDIR="$destdir" > "$work/gmp/install.log" 2>&1 \
      || { tail -20 "$work/gmp/install.log" >&2; exit 1; }
  )
}

# The prefix is made anew from the cache: nothing of an older build stays.
rm -rf "$prefix"
gmp_version="$(dpkg-query -W -f='${source:Version}' libgmp-dev)"
cached gmp "$gmp_version" build_gmp "${GMP_CONFIGURE[@]}"
