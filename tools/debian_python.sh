#!/usr/bin/env bash
# A CPython of Debian's own, unpacked into a folder under build/debian
# (tools/debian_unpack.sh), with a launcher beside its python3.X that runs it
# from this system: through the folder's own loader and libraries on x86-64, so
# that a newer glibc than this system's does not matter, and under qemu-aarch64
# on arm64. The launcher names itself as the interpreter's argv[0], so
# sys.executable is the launcher: the subprocesses that pip, pytest-xdist and the
# tests start run the same way.
#
#   tools/debian_python.sh ARCH VERSION           prints the launcher's path
#   tools/debian_python.sh --folder ARCH VERSION  prints the folder's path
#   tools/debian_python.sh --list ARCH            prints the versions ARCH has
#
# ARCH is x86_64 or aarch64. Each version comes from the oldest Debian release
# that packages it for that architecture; Debian packages no CPython 3.10 or
# 3.12 for arm64 in any release or in sid.
set -euo pipefail
mode=launcher
case ${1:-} in --folder | --list) mode=${1#--}; shift ;; esac
arch=${1:?usage: tools/debian_python.sh [--folder|--list] ARCH [VERSION]}
version=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
debian=${DEBIAN_FOLDERS:-build/debian}

# ARCH VERSION -> folder, suite, and the packages unpacked into that folder:
# the interpreter, its headers, and libstdc++, which every Debian system has
# (apt needs it) and the wheels take from the system, as manylinux allows; for
# 3.9, distutils too, which Debian packages apart and pip needs before 3.10.
# bullseye's arm64 folder is also the system the ARM wheels are linked against
# (tools/bullseye_aarch64_toolchain.cmake): glibc 2.31 and GCC 10's runtime.
table() {
  cat <<'EOF'
x86_64  3.14 sid-amd64      sid      amd64 python3.14 libpython3.14-dev python3.15 libpython3.15-dev libstdc++6
x86_64  3.15 sid-amd64      sid      amd64 python3.14 libpython3.14-dev python3.15 libpython3.15-dev libstdc++6
aarch64 3.9  bullseye-arm64 bullseye arm64 python3.9 python3-distutils libpython3.9-dev libc6-dev libstdc++-10-dev libgcc-10-dev libgomp1
aarch64 3.11 bookworm-arm64 bookworm arm64 python3.11 libpython3.11-dev libstdc++6
aarch64 3.13 trixie-arm64   trixie   arm64 python3.13 libpython3.13-dev libstdc++6
aarch64 3.14 sid-arm64      sid      arm64 python3.14 libpython3.14-dev python3.15 libpython3.15-dev libstdc++6
aarch64 3.15 sid-arm64      sid      arm64 python3.14 libpython3.14-dev python3.15 libpython3.15-dev libstdc++6
EOF
}
if [ "$mode" = list ]; then
  table | awk -v arch="$arch" '$1 == arch { print $2 }'
  exit 0
fi
read -r _ _ name suite debian_arch packages < <(table | awk -v a="$arch" -v v="$version" '$1 == a && $2 == v') ||
  { echo "no Debian release packages CPython $version for $arch" >&2; exit 1; }
mkdir -p "$debian"
folder=$debian/$name
# shellcheck disable=SC2086
flock "$debian.lock" bash "$here/debian_unpack.sh" "$folder" "$suite" "$debian_arch" $packages
folder=$(cd "$folder" && pwd)
if [ "$mode" = folder ]; then
  echo "$folder"
  exit 0
fi

launcher=$folder/usr/bin/python$version-run
case $arch in
  x86_64)
    run="\"$folder/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2\" --library-path \"$folder/usr/lib/x86_64-linux-gnu\" --argv0 \"\$0\"" ;;
  aarch64)
    command -v qemu-aarch64 > /dev/null || { echo "qemu-aarch64 not found (Debian's qemu-user)" >&2; exit 1; }
    run="qemu-aarch64 -L \"$folder\" -0 \"\$0\"" ;;
esac
cat > "$launcher.partial" <<EOF
#!/bin/sh
# Debian's CPython $version for $arch, run from this system (tools/debian_python.sh).
exec $run "$folder/usr/bin/python$version" "\$@"
EOF
chmod +x "$launcher.partial"
mv "$launcher.partial" "$launcher"
# On x86-64, pip for the wheel builds' front end, in the folder's own site directory
# (Debian's python3-pip would bring a second copy of much of the archive).
site=$folder/usr/local/lib/python$version/dist-packages
if [ "$arch" = x86_64 ] && [ ! -d "$site/pip" ]; then
  "${HOST_PYTHON:-python3}" -m pip install -q --no-deps --only-binary=:all: --target "$site" pip
fi
echo "$launcher"
