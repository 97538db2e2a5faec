#!/usr/bin/env bash
# Makes, once, the Debian 11 "bullseye" root (glibc 2.31, GCC 10, CPython 3.9)
# in which the release wheels are compiled, linked, repaired and tested, so that
# they ask for nothing newer than that system has.
#
#   tools/bullseye_root.sh ROOT REQUIREMENTS
#
# The root holds the build packages of tools/ensure_system_packages.sh except
# Eigen (bullseye's is 3.3: Eigen 3.4's headers are copied in from this system
# under /opt/eigen3), and /opt/release, a venv of bullseye's CPython with the
# requirements of the file REQUIREMENTS (one a line) installed. Needs root (debootstrap, chroot). A root made from the same
# package list and pins is kept; any change makes a new one.
set -euo pipefail
root=${1:?usage: tools/bullseye_root.sh ROOT REQUIREMENTS}
mapfile -t release_tools < "${2:?usage: tools/bullseye_root.sh ROOT REQUIREMENTS}"
here=$(cd "$(dirname "$0")" && pwd)

mapfile -t build_packages < <(bash "$here/ensure_system_packages.sh" --list | grep -vx libeigen3-dev)
# g++-aarch64-linux-gnu is the same GCC 10 built for aarch64, for the ARM
# wheels (tools/arm64_sysroot.sh makes the system they are linked against).
packages=("${build_packages[@]}" g++-aarch64-linux-gnu python3 python3-venv ca-certificates)
# Eigen 3.4 comes from this system's package, so that is installed first.
bash "$here/ensure_system_packages.sh" debootstrap
wanted=$(printf '%s\n' "${packages[@]}" "${release_tools[@]}" "eigen $(dpkg-query -W -f='${Version}' libeigen3-dev)")
if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$wanted" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "Making the bullseye build root needs root (debootstrap and chroot)." >&2
  exit 1
fi

rm -rf "$root" "$root.partial"
mkdir -p "$(dirname "$root")"
echo "Making the bullseye build root in $root (a few minutes)"
debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
  bullseye "$root.partial" > "$root.debootstrap.log" 2>&1 ||
  { tail -20 "$root.debootstrap.log" >&2; exit 1; }

# Eigen's CMake package file finds its headers relative to itself, so the two
# keep their places under one prefix.
mkdir -p "$root.partial/opt/eigen3/include" "$root.partial/opt/eigen3/share/eigen3"
cp -a /usr/include/eigen3 "$root.partial/opt/eigen3/include/"
cp -a /usr/share/eigen3/cmake "$root.partial/opt/eigen3/share/eigen3/"

# This system's resolver settings and certificate authorities, so that pip
# inside reaches the package index as pip here does.
cp -L /etc/resolv.conf "$root.partial/etc/resolv.conf"
cp -L /etc/ssl/certs/ca-certificates.crt "$root.partial/etc/ssl/certs/ca-certificates.crt"
bash "$here/in_bullseye_root.sh" "$root.partial" python3 -m venv /opt/release
bash "$here/in_bullseye_root.sh" "$root.partial" /opt/release/bin/python -m pip install -q "${release_tools[@]}"

printf '%s\n' "$wanted" > "$root.partial/.complete"
mv "$root.partial" "$root"
