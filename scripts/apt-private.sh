# Sourced by the scripts that build static libraries from Debian's source
# packages (static-deps.sh, cross-deps.sh).
#
# apt_private DIR NAME: apt confined to DIR/apt, with the machine's Debian
# archive sources (those signed by the Debian archive key) turned into
# source indexes; sets APT_OPTS for apt-get calls that use it. NAME starts
# the error line. Indexes already fetched into DIR are kept.
apt_private() {
  local dir="$1/apt" name=$2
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
    echo "$name: no Debian archive source found in /etc/apt" >&2
    exit 1
  fi
  apt-get "${APT_OPTS[@]}" -qq update
}
