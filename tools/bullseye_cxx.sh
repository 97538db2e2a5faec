#!/usr/bin/env bash
# The C++ compiler of the release builds: CMake runs on this system (driven by
# each CPython's own build front end), but every compile and link runs
# bullseye's g++ inside the build root named by VORNIX_BUILD_ROOT, against
# its glibc 2.31 and GCC 10's libstdc++ and libgomp. VORNIX_BUILD_CXX names
# another compiler or tool of the root (tools/bullseye_aarch64_cxx.sh: the cross
# g++; tools/bullseye_aarch64_strip.sh: its strip).
#
# The build happens under the root, so each path under it is handed to g++ as
# the root sees it. Paths elsewhere (an interpreter's headers) must have been
# copied into the root at the same place.
set -euo pipefail
root=$(cd "${VORNIX_BUILD_ROOT:?VORNIX_BUILD_ROOT must name the bullseye build root}" && pwd)
in_root() {
  case $1 in
    "$root") echo / ;;
    *) echo "${1//"$root/"//}" ;;
  esac
}
args=()
for arg in "$@"; do
  args+=("$(in_root "$arg")")
done
case $PWD in
  "$root" | "$root"/*) ;;
  *) echo "bullseye_cxx.sh: compiling outside the build root ($PWD is not under $root)" >&2; exit 1 ;;
esac
exec chroot "$root" /usr/bin/env -i LANG=C.UTF-8 PATH=/usr/bin:/bin \
  /bin/sh -c 'cd "$1" && shift && exec "$0" "$@"' "${VORNIX_BUILD_CXX:-g++}" "$(in_root "$PWD")" "${args[@]}"
