# CMake settings of the ARM release builds (tools/build_wheels.sh aarch64): the
# compiler is bullseye's aarch64-linux-gnu-g++ (GCC 10) run inside the build
# root named by VORNIX_BUILD_ROOT, and everything it compiles against and links
# with comes from the arm64 system at /opt/arm64-sysroot in that root: Debian
# 11's own arm64 packages of glibc 2.31, GCC 10's runtime and each CPython's
# headers (tools/debian_python.sh). The cross compiler's own copies of the C
# library and libstdc++ (Debian's *-arm64-cross packages, an older build of
# them) are kept out: only its built-in headers of the compiler itself remain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/bullseye_aarch64_cxx.sh")
set(CMAKE_STRIP "${CMAKE_CURRENT_LIST_DIR}/bullseye_aarch64_strip.sh")
set(VORNIX_ARM64_SYSROOT "$ENV{VORNIX_BUILD_ROOT}/opt/arm64-sysroot")
set(CMAKE_SYSROOT "${VORNIX_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VORNIX_ARM64_SYSROOT}" "$ENV{VORNIX_BUILD_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(Eigen3_DIR "$ENV{VORNIX_BUILD_ROOT}/opt/eigen3/share/eigen3/cmake")
set(CMAKE_SKIP_RPATH ON)
# The search paths, in the order GCC's own would be: libstdc++, the compiler's
# headers, the C library; then the sysroot's crt files and libraries before the
# cross compiler's.
set(_gcc_lib "${VORNIX_ARM64_SYSROOT}/usr/lib/gcc/aarch64-linux-gnu/10")
set(_lib "${VORNIX_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
string(JOIN " " CMAKE_CXX_FLAGS_INIT
  "-include $ENV{VORNIX_BUILD_ROOT}/opt/vornix/glibc_2_28_pow.h"
  "-nostdinc"
  "-isystem =/usr/include/c++/10" "-isystem =/usr/include/aarch64-linux-gnu/c++/10"
  "-isystem =/usr/include/c++/10/backward" "-isystem =/usr/lib/gcc/aarch64-linux-gnu/10/include"
  "-isystem =/usr/include/aarch64-linux-gnu" "-isystem =/usr/include")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-B${_gcc_lib}/ -B${_lib}/ -L${_gcc_lib} -L${_lib}")
endforeach()
