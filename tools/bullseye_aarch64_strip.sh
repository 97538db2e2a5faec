#!/usr/bin/env bash
# The strip of the ARM release builds (CMAKE_STRIP, which pybind11 runs on the
# module): bullseye's aarch64-linux-gnu-strip inside the build root.
VORNIX_BUILD_CXX=aarch64-linux-gnu-strip exec bash "$(dirname "$0")/bullseye_cxx.sh" "$@"
