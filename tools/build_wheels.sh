#!/usr/bin/env bash
# Builds one manylinux wheel per interpreter from the sdist, compiled and
# linked in the bullseye build root (tools/bullseye_root.sh) and repaired there
# by auditwheel, then checks each one's glibc floor.
#
#   tools/build_wheels.sh ROOT SDIST WHEELHOUSE PYTHON...
#
# VORNIX_WERROR=ON builds with warnings as errors.
#
# Only bullseye's own CPython (3.9) runs inside the root: the others are built
# for this system's glibc and do not. So each PYTHON runs its own build front
# end here, on this system, and CMake with it, but every compile and link is
# bullseye's g++ inside the root (tools/bullseye_toolchain.cmake). Everything
# the compiler reads is inside the root: the unpacked sdist and the build
# environment (TMPDIR), CMake's own files (the root's CMake, run from here),
# Eigen 3.4, and each interpreter's headers, copied to the same path inside.
# The wheels are tagged manylinux_2_28: built on glibc 2.31, they ask for no
# symbol newer than 2.28 (tools/glibc_2_28_pow.h).
set -euo pipefail
root=$(cd "${1:?usage: tools/build_wheels.sh ROOT SDIST WHEELHOUSE PYTHON...}" && pwd)
sdist=$(realpath "$2")
wheelhouse=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
in_root() { bash "$here/in_bullseye_root.sh" "$root" "$@"; }

# The root's CMake runs on this system too (its wheel is a manylinux one), and
# its modules lie inside the root, where the compiler can read them.
root_cmake=$(echo "$root"/opt/release/lib/python3*/site-packages/cmake/data/bin)
[ -x "$root_cmake/cmake" ] || { echo "no CMake in $root/opt/release" >&2; exit 1; }

work=$root/work
rm -rf "$work" "$root/tmp/wheel-build"
mkdir -p "$root/opt/vornix"
cp "$here/glibc_2_28_pow.h" "$root/opt/vornix/"
mkdir -p "$work/dist" "$work/wheelhouse" "$root/tmp/wheel-build"
for python in "$@"; do
  include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  rm -rf "$root$include"
  mkdir -p "$(dirname "$root$include")"
  cp -a "$include" "$root$include"
  echo "building the wheel for $("$python" -c 'import sys; print(sys.version.split()[0])') in the bullseye root"
  # The module carries no rpath: libraries are found by this system's path to
  # the root's files, which the compiler sees at its own path.
  PATH="$root_cmake:$PATH" TMPDIR="$root/tmp/wheel-build" VORNIX_BUILD_ROOT="$root" \
    "$python" -m pip wheel -q --no-deps --no-cache-dir --wheel-dir "$work/dist" \
    --config-settings=cmake.args=--toolchain="$here/bullseye_toolchain.cmake" \
    --config-settings=cmake.define.CMAKE_SKIP_RPATH=ON \
    --config-settings=cmake.define.VORNIX_PORTABLE=ON \
    --config-settings=cmake.define.VORNIX_WERROR="${VORNIX_WERROR:-OFF}" \
    "$sdist"
done
rm -rf "$root/tmp/wheel-build"

# auditwheel runs inside the root, so the libraries it copies into the wheels
# (GCC 10's libgomp) are bullseye's, and checks that every symbol they and the
# module need exists in glibc 2.28. The symbols would allow 2.27, but glibc
# 2.27's pow is an older implementation whose last bits can differ, and the
# optimizer arithmetic is the same on every machine a wheel installs on.
for wheel in "$work"/dist/*.whl; do
  if ! in_root /usr/bin/env PATH=/opt/release/bin:/usr/bin:/bin auditwheel repair \
      --plat manylinux_2_28_x86_64 --only-plat -w /work/wheelhouse "/work/dist/${wheel##*/}" > "$work/repair.log" 2>&1; then
    cat "$work/repair.log" >&2
    exit 1
  fi
done
mkdir -p "$wheelhouse"
rm -f "$wheelhouse"/*.whl
cp "$work"/wheelhouse/*.whl "$wheelhouse"/
for wheel in "$wheelhouse"/*.whl; do
  in_root /opt/release/bin/auditwheel show "/work/wheelhouse/${wheel##*/}" |
    tr '\n' ' ' | grep -o 'consistent with the following platform tag: "[^"]*"' | sed "s|^|${wheel##*/}: |"
done
