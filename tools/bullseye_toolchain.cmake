# CMake settings of the release builds (tools/build_wheels.sh): the compiler is
# bullseye's g++ run inside the build root named by the VORNIX_BUILD_ROOT
# environment variable, and libraries are looked up in that root only, so that
# nothing of this system's newer glibc or GCC runtime reaches the link.
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/bullseye_cxx.sh")
set(CMAKE_FIND_ROOT_PATH "$ENV{VORNIX_BUILD_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Eigen 3.4, copied in; bullseye's own Eigen is 3.3 and is not installed there.
set(Eigen3_DIR "$ENV{VORNIX_BUILD_ROOT}/opt/eigen3/share/eigen3/cmake")
# Libraries are found under the root by this system's path (libgomp.so at
# .../bullseye-root/usr/lib/gcc/...), which the compiler sees at its own path; an
# rpath to them would name this system's path, so the module gets none.
set(CMAKE_SKIP_RPATH ON)
# The older symbol version of pow, so that the wheels load on glibc 2.28
# (tools/glibc_2_28_pow.h says why the results are the same); build_wheels.sh
# copies the header into the root.
set(CMAKE_CXX_FLAGS_INIT "-include $ENV{VORNIX_BUILD_ROOT}/opt/vornix/glibc_2_28_pow.h")
