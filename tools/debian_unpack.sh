#!/usr/bin/env bash
# Unpacks Debian packages of any release and architecture, with everything
# they depend on, into a folder: no chroot, no maintainer scripts, nothing
# installed on this system. The folders serve as the arm64 system the ARM
# wheels are linked against, as the source of each CPython's own headers, and
# as the interpreters the wheels are tested on (run through the folder's own
# loader on x86-64, under qemu-aarch64 -L on arm64).
#
#   tools/debian_unpack.sh DEST SUITE ARCH PACKAGE...
#
# apt runs with a state of its own under CACHE (default build/debian-apt): the
# suite's package lists, an empty list of installed packages (so that the whole
# dependency closure is fetched) and the downloaded files, which later runs
# reuse. A DEST made from the same suite, architecture and packages is kept.
set -euo pipefail
usage="usage: tools/debian_unpack.sh DEST SUITE ARCH PACKAGE..."
dest=${1:?$usage} suite=${2:?$usage} arch=${3:?$usage}
shift 3
[ $# -gt 0 ] || { echo "$usage" >&2; exit 1; }
cache=$(mkdir -p "${DEBIAN_APT_CACHE:-build/debian-apt}" && cd "${DEBIAN_APT_CACHE:-build/debian-apt}" && pwd)
wanted="$suite $arch $*"
if [ -f "$dest/.complete" ] && [ "$(cat "$dest/.complete")" = "$wanted" ]; then
  exit 0
fi

state=$cache/$suite-$arch
mkdir -p "$state/etc/apt.conf.d" "$state/etc/preferences.d" "$state/etc/sources.list.d" \
  "$state/lists/partial" "$state/archives/partial"
echo "deb [arch=$arch] http://deb.debian.org/debian $suite main" > "$state/etc/sources.list"
: > "$state/status"
apt_opts=(
  -o "Dir::Etc=$state/etc" -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists"
  -o "Dir::State::status=$state/status" -o "Dir::Cache=$state" -o "Dir::Cache::archives=$state/archives"
  -o "Dir::Etc::trusted=/etc/apt/trusted.gpg" -o "Dir::Etc::trustedparts=/etc/apt/trusted.gpg.d"
  -o "APT::Architecture=$arch" -o "APT::Architectures::=$arch"
  -o "APT::Install-Recommends=false" -o "Debug::NoLocking=true"
)
# The lists are fetched once a day at most.
if [ -z "$(find "$state/lists" -maxdepth 1 -name '*Packages*' -mtime -1 -print -quit)" ]; then
  apt-get "${apt_opts[@]}" -qq update
fi
# The closure's file names, asked of apt with an empty download folder (it
# names only what it would fetch), then the files themselves: those already in
# the cache are not fetched again.
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
mkdir -p "$empty/partial"
mapfile -t debs < <(apt-get "${apt_opts[@]}" -o "Dir::Cache::archives=$empty" -qq --print-uris install -y "$@" |
  sed -n "s/^'[^']*' \([^ ]*\) .*/\1/p")
[ ${#debs[@]} -gt 0 ] || { echo "apt named no packages for: $*" >&2; exit 1; }
apt-get "${apt_opts[@]}" -qq -y --download-only install "$@" > /dev/null

rm -rf "$dest" "$dest.partial"
mkdir -p "$dest.partial"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$state/archives/$deb" "$dest.partial"
done
# A merged /usr, as Debian has made since bookworm: the loader and libraries
# are then found by both paths whichever one a package put them under.
for dir in bin sbin lib lib64; do
  if [ -d "$dest.partial/$dir" ] && [ ! -L "$dest.partial/$dir" ]; then
    mkdir -p "$dest.partial/usr/$dir"
    cp -a "$dest.partial/$dir/." "$dest.partial/usr/$dir/"
    rm -rf "${dest:?}.partial/$dir"
  fi
  if [ -d "$dest.partial/usr/$dir" ]; then ln -s "usr/$dir" "$dest.partial/$dir"; fi
done
# Links to absolute paths (libm.so -> /lib/aarch64-linux-gnu/libm.so.6) would
# point out of the folder, into this system or the build root: each is made
# relative, so that it names the folder's own file from wherever it is seen.
find "$dest.partial" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dest.partial$target")" "$link"
done
printf '%s\n' "$wanted" > "$dest.partial/.complete"
mv "$dest.partial" "$dest"
