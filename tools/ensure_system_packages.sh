#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# As root this runs apt-get; otherwise it names what to install and fails.
# With --list it only prints the packages, one a line, so that other build
# roots (tools/bullseye_root.sh) install the same ones.
set -euo pipefail
packages=(g++ libeigen3-dev libgtest-dev)
if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing system packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing system packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
