#!/usr/bin/env bash
# Builds the static libraries that the prebuilt addon links in, as
# position-independent code, into the prefix given (default
# build/static-deps): lib/*.a, include/, lib/pkgconfig/*.pc.
#
# Debian's libgmp.a cannot go into a shared object (it is not PIC), so GMP
# is built here from Debian's source package of the very version installed
# (libgmp-dev), with Debian's patches, fetched by apt through a private
# source list (the machine's apt configuration is left as it is). The build
# is "fat": it picks its assembly routines for the processor at run time, so
# the binary runs on any x86-64, not only on the kind that built it.
#
# Another library is added the same way: a function that fetches and builds
# it into the prefix, called at the end; CMake then finds it through its
# pkg-config file (cmake/pkg_dependency.cmake).
#
# Needs: apt-get, dpkg-source (dpkg-dev), m4, a C and a C++ compiler, make.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$(realpath -m "${1:-$root/build/static-deps}")"
work="$prefix/work"
jobs="$(nproc)"

# apt, confined to $work/apt: the machine's Debian archive sources (those
# signed by the Debian archive key) turned into source indexes.
apt_private() {
  local dir="$work/apt"
  mkdir -p "$dir/sources.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  : > "$dir/empty.list"
  APT_OPTS=(-o "Dir::Etc::SourceList=$dir/empty.list" -o "Dir::Etc::SourceParts=$dir/sources.d"
            -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache")
  [ -n "$(ls -A "$dir/lists" | grep -v partial || true)" ] && return 0
  local n=0 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    grep -q 'debian-archive-keyring' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$dir/sources.d/debian-$n.sources"
    n=$((n + 1))
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed -E 's/^deb /deb-src /' > "$dir/sources.d/debian-list.list" || true
    [ -s "$dir/sources.d/debian-list.list" ] && n=$((n + 1))
  fi
  if [ "$n" -eq 0 ]; then
    echo "static-deps: no Debian archive source found in /etc/apt" >&2
    exit 1
  fi
  apt-get "${APT_OPTS[@]}" -qq update
}

build_gmp() {
  if [ -f "$prefix/lib/libgmpxx.a" ] && [ -f "$prefix/lib/pkgconfig/gmpxx.pc" ]; then
    return 0
  fi
  local version
  version="$(dpkg-query -W -f='${source:Version}' libgmp-dev)"
  echo "static-deps: GMP $version from Debian's source package, built as PIC"
  apt_private
  rm -rf "$work/gmp" && mkdir -p "$work/gmp"
  (cd "$work/gmp" && apt-get "${APT_OPTS[@]}" -qq source --download-only "gmp=$version" >/dev/null 2>&1 \
     || apt-get "${APT_OPTS[@]}" source --download-only "gmp=$version")
  # apt checked the files against the archive's signed index; dpkg-source
  # checks them against the .dsc (whose own signature it cannot check
  # without Debian's keyring, and says so: that warning goes to the log).
  dpkg-source -x "$work"/gmp/gmp_*.dsc "$work/gmp/src" > "$work/gmp/unpack.log" 2>&1 \
    || { cat "$work/gmp/unpack.log" >&2; exit 1; }
  cd "$work/gmp/src"
  # Debian's source leaves out the manual, which the shipped configure
  # script still lists: an empty makefile stands in for it.
  mkdir -p doc && printf '.DEFAULT:\n\t@:\n' > doc/Makefile.in
  ./configure --prefix="$prefix" --enable-fat --enable-cxx --with-pic --disable-shared \
    > "$work/gmp/configure.log" 2>&1 || { tail -20 "$work/gmp/configure.log" >&2; exit 1; }
  make -j"$jobs" > "$work/gmp/make.log" 2>&1 || { tail -20 "$work/gmp/make.log" >&2; exit 1; }
  make install > "$work/gmp/install.log" 2>&1
  cd "$root"
  rm -rf "$work/gmp/src"
}

build_gmp
