#!/usr/bin/env bash
# The C++ compiler of the ARM release builds: bullseye's aarch64-linux-gnu-g++
# (GCC 10) inside the build root, run as tools/bullseye_cxx.sh runs g++.
VORNIX_BUILD_CXX=aarch64-linux-gnu-g++ exec bash "$(dirname "$0")/bullseye_cxx.sh" "$@"
