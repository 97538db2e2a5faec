#!/usr/bin/env bash
# Runs a command inside the bullseye build root as a program of that system:
# its own /proc and /dev/shm, and an environment of its own (nothing of this
# system's pip or compiler settings).
#
#   tools/in_bullseye_root.sh ROOT [--cwd DIR] COMMAND [ARG...]
#
# The mounts live in a mount namespace of this command alone, so none outlives
# it and removing the root never reaches into this system's /proc.
set -euo pipefail
root=$(cd "${1:?usage: tools/in_bullseye_root.sh ROOT [--cwd DIR] COMMAND [ARG...]}" && pwd)
shift
cwd=/
if [ "${1:-}" = --cwd ]; then
  cwd=$2
  shift 2
fi
exec unshare --mount --propagation private /bin/sh -c '
  root=$1 cwd=$2
  shift 2
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
    PIP_DISABLE_PIP_VERSION_CHECK=1 /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
' sh "$root" "$cwd" "$@"
