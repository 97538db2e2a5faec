// Force-included into every translation unit of the release wheels
// (tools/bullseye_toolchain.cmake, tools/bullseye_aarch64_toolchain.cmake).
// glibc 2.29 gave pow a second symbol version, pow@GLIBC_2.29: the
// implementation glibc 2.28 brought, without the old error-handling wrapper,
// which changes no value (it only sets errno). Linked against it, a wheel needs
// glibc 2.29; bound to the first version of pow (GLIBC_2.2.5 on x86-64,
// GLIBC_2.17 on aarch64, where glibc begins) it loads on glibc 2.28 (RHEL 8 and
// its rebuilds) and computes the same powers there as on every later glibc.
// Adam's bias corrections are the only powers the engine takes.
#include <features.h>
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pow,pow@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pow,pow@GLIBC_2.17");
#endif
