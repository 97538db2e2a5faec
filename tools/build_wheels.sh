#!/usr/bin/env bash
# Builds one manylinux wheel per interpreter from the sdist, for x86_64 or
# aarch64, compiled and linked in the bullseye build root (tools/bullseye_root.sh)
# and repaired there by auditwheel.
#
#   tools/build_wheels.sh ROOT SDIST WHEELHOUSE ARCH PYTHON...
#
# VORNIX_WERROR=ON builds with warnings as errors.
#
# Only bullseye's own CPython (3.9) runs inside the root: the others are built
# for this system's glibc or a newer one and do not. So each PYTHON, an x86-64
# interpreter of the wheel's CPython version that runs here (pyenv's, or
# Debian's run through its own loader, tools/debian_python.sh), runs its own
# build front end on this system, and CMake with it, but every compile and link
# is bullseye's GCC 10 inside the root (tools/bullseye_toolchain.cmake,
# tools/bullseye_aarch64_toolchain.cmake). Everything the compiler reads is
# inside the root: the unpacked sdist and the build environment (TMPDIR),
# CMake's own files (the root's CMake, run from here), Eigen 3.4, and the
# CPython headers.
#
# x86_64: the headers are PYTHON's own, copied to the same path inside the root.
# aarch64: the wheels are cross-compiled against the arm64 system at
# /opt/arm64-sysroot in the root, a copy of Debian 11's arm64 packages, with the
# headers of each CPython taken from Debian's arm64 package of that version
# (their pyconfig.h is arm64's), and named as the arm64 interpreter names its
# extension modules.
#
# The wheels are tagged manylinux_2_28: built on glibc 2.31, they ask for no
# symbol newer than 2.28 (tools/glibc_2_28_pow.h). Every translation unit must
# be compiled with -ffp-contract=off (the fixed arithmetic of the engine): the
# build's compile commands are checked for it.
set -euo pipefail
usage="usage: tools/build_wheels.sh ROOT SDIST WHEELHOUSE x86_64|aarch64 PYTHON..."
root=$(cd "${1:?$usage}" && pwd)
sdist=$(realpath "${2:?$usage}")
wheelhouse=${3:?$usage}
arch=${4:?$usage}
shift 4
here=$(cd "$(dirname "$0")" && pwd)
in_root() { bash "$here/in_bullseye_root.sh" "$root" "$@"; }
case $arch in
  x86_64) toolchain=$here/bullseye_toolchain.cmake ;;
  aarch64) toolchain=$here/bullseye_aarch64_toolchain.cmake ;;
  *) echo "$usage" >&2; exit 1 ;;
esac

# The root's CMake runs on this system too (its wheel is a manylinux one), and
# its modules lie inside the root, where the compiler can read them.
root_cmake=$(echo "$root"/opt/release/lib/python3*/site-packages/cmake/data/bin)
[ -x "$root_cmake/cmake" ] || { echo "no CMake in $root/opt/release" >&2; exit 1; }

work=$root/work-$arch
rm -rf "$work" "$root/tmp/wheel-build-$arch"
mkdir -p "$root/opt/vornix"
cp "$here/glibc_2_28_pow.h" "$root/opt/vornix/"
mkdir -p "$work/dist" "$work/repaired" "$work/wheelhouse" "$work/build" "$root/tmp/wheel-build-$arch"
sysroot=$root/opt/arm64-sysroot
if [ "$arch" = aarch64 ]; then
  # bullseye's arm64 folder, which tools/debian_python.sh makes once.
  rm -rf "$sysroot"
  cp -a "$(bash "$here/debian_python.sh" --folder aarch64 3.9)" "$sysroot"
fi

for python in "$@"; do
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  tag=cp${version/./}
  settings=(
    --config-settings=cmake.args=--toolchain="$toolchain"
    --config-settings=cmake.define.CMAKE_SKIP_RPATH=ON
    --config-settings=cmake.define.CMAKE_EXPORT_COMPILE_COMMANDS=ON
    --config-settings=cmake.define.VORNIX_PORTABLE=ON
    --config-settings=cmake.define.VORNIX_WERROR="${VORNIX_WERROR:-OFF}"
    --config-settings=build-dir="$work/build/$tag"
  )
  env=()
  if [ "$arch" = x86_64 ]; then
    include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    rm -rf "$root$include"
    mkdir -p "$(dirname "$root$include")"
    cp -a "$include" "$root$include"
    # Debian's CPythons keep pyconfig.h apart, in include/MULTIARCH/python3.X,
    # which their include/python3.X/pyconfig.h includes by that path: it goes
    # where the root's compiler looks for it (and the rest of that include
    # folder, a newer glibc's headers, stays out).
    multiarch=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("MULTIARCH") or "")')
    platform_include=$(dirname "$include")/$multiarch/python$version
    if [ -n "$multiarch" ] && [ -f "$platform_include/pyconfig.h" ]; then
      rm -rf "$root/usr/include/$multiarch/python$version"
      mkdir -p "$root/usr/include/$multiarch"
      cp -a "$platform_include" "$root/usr/include/$multiarch/python$version"
    fi
  else
    # Debian puts the version's headers in include/python3.X and its pyconfig.h
    # in include/aarch64-linux-gnu/python3.X, which the first one's pyconfig.h
    # includes by that path: both go to the same places in the sysroot.
    folder=$(bash "$here/debian_python.sh" --folder aarch64 "$version")
    for dir in python$version aarch64-linux-gnu/python$version; do
      rm -rf "$sysroot/usr/include/$dir"
      cp -a "$folder/usr/include/$dir" "$sysroot/usr/include/$dir"
    done
    # The arm64 interpreter's own name for its extension modules.
    ext_suffix=$(sed -n "s/^ *'EXT_SUFFIX': '\([^']*\)',*$/\1/p" \
      "$folder"/usr/lib/python"$version"/_sysconfigdata_*aarch64-linux-gnu.py | head -1)
    [[ $ext_suffix == *aarch64* ]] || { echo "no arm64 EXT_SUFFIX for CPython $version in $folder" >&2; exit 1; }
    settings+=(
      --config-settings=cmake.define.Python_INCLUDE_DIR="$sysroot/usr/include/python$version"
      --config-settings=cmake.define.PYTHON_MODULE_EXTENSION="$ext_suffix"
      --config-settings=cmake.define.PYTHON_MODULE_DEBUG_POSTFIX=
    )
    # The wheel's tags: scikit-build-core reads both.
    env=(_PYTHON_HOST_PLATFORM=linux-aarch64 SETUPTOOLS_EXT_SUFFIX="$ext_suffix")
  fi
  echo "building the $arch wheel for $("$python" -c 'import sys; print(sys.version.split()[0])') in the bullseye root"
  # The module carries no rpath: libraries are found by this system's path to
  # the root's files, which the compiler sees at its own path.
  env "${env[@]}" PATH="$root_cmake:$PATH" TMPDIR="$root/tmp/wheel-build-$arch" VORNIX_BUILD_ROOT="$root" \
    "$python" -m pip wheel -q --no-deps --no-cache-dir --wheel-dir "$work/dist" "${settings[@]}" "$sdist"
  "$python" "$here/check_compile_commands.py" "$arch" "$work/build/$tag/compile_commands.json"
done
rm -rf "$root/tmp/wheel-build-$arch"

# auditwheel runs inside the root, so the libraries it copies into the wheels
# (GCC 10's libgomp) are bullseye's: x86-64's, or arm64's from the arm64
# system's library folder. It checks that every symbol they and the module need
# exists in glibc 2.28. The symbols would allow 2.27 on x86-64 and 2.17 on
# aarch64, but glibc 2.27's pow is an older implementation whose last bits can
# differ, and the optimizer arithmetic is the same on every machine a wheel
# installs on.
#
# auditwheel names targets of the architecture it runs on only, so an arm64
# wheel is repaired to the lowest tag its symbols allow, which must be 2.28 or
# lower, and then tagged manylinux_2_28_aarch64 alone.
floor=2_28
for wheel in "$work"/dist/*.whl; do
  name=${wheel##*/}
  if [ "$arch" = x86_64 ]; then
    repair=(auditwheel repair --plat "manylinux_${floor}_x86_64" --only-plat)
  else
    repair=(env LD_LIBRARY_PATH=/opt/arm64-sysroot/usr/lib/aarch64-linux-gnu auditwheel repair --only-plat)
  fi
  if ! in_root /usr/bin/env PATH=/opt/release/bin:/usr/bin:/bin "${repair[@]}" \
      -w "/work-$arch/repaired" "/work-$arch/dist/$name" > "$work/repair.log" 2>&1; then
    cat "$work/repair.log" >&2
    exit 1
  fi
  repaired=("$work"/repaired/*.whl)
  if [ "$arch" = aarch64 ]; then
    [[ ${repaired[0]##*/} =~ -manylinux_2_([0-9]+)_aarch64\.whl$ ]] && [ "${BASH_REMATCH[1]}" -le "${floor#2_}" ] ||
      { echo "${repaired[0]##*/}: its symbols need a glibc above 2.${floor#2_}" >&2; exit 1; }
    in_root /opt/release/bin/python -m wheel tags --remove --platform-tag "manylinux_${floor}_aarch64" \
      "/work-$arch/repaired/${repaired[0]##*/}" > /dev/null
  fi
  mv "$work"/repaired/*.whl "$work/wheelhouse/"
done
mkdir -p "$wheelhouse"
rm -f "$wheelhouse"/*_"$arch".whl
cp "$work"/wheelhouse/*.whl "$wheelhouse"/
for wheel in "$work"/wheelhouse/*.whl; do
  in_root /opt/release/bin/auditwheel show "/work-$arch/wheelhouse/${wheel##*/}" |
    tr '\n' ' ' | grep -o 'consistent with the following platform tag: "[^"]*"' | sed "s|^|${wheel##*/}: |"
done
