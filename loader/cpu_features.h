#pragma once
// What the processor and the operating system say it can run.
//
// An instruction-set extension is usable only when the processor reports it
// (cpuid) and, for the wide vector registers, when the operating system saves
// and restores their state on a context switch (XCR0, read with xgetbv). A
// processor may report AVX2 under a kernel or hypervisor that has not enabled
// the AVX state: its AVX instructions then fault, so both are asked.
//
// This file is compiled for the x86-64 baseline and includes nothing of the
// engine: it runs before any level is chosen.

namespace vornix::loader {

// The answers of cpuid and xgetbv that the features below are read from, as
// the processor gave them. A leaf beyond the processor's highest is zero.
struct CpuWords {
    unsigned max_leaf = 0;           // cpuid leaf 0, eax
    unsigned leaf1_ecx = 0;          // cpuid leaf 1, ecx
    unsigned leaf7_ebx = 0;          // cpuid leaf 7 subleaf 0, ebx
    unsigned max_extended_leaf = 0;  // cpuid leaf 0x80000000, eax
    unsigned extended1_ecx = 0;      // cpuid leaf 0x80000001, ecx
    unsigned long long xcr0 = 0;     // xgetbv(0); zero unless the OS uses xsave (OSXSAVE)
};

// This processor's words.
CpuWords read_cpu_words();

// The features a level may need, by the names GCC's -m options and
// /proc/cpuinfo use (avx_state: the operating system saves the SSE and AVX
// registers, XCR0 bits 1 and 2).
enum class CpuFeature {
    sse3,
    ssse3,
    sse4_1,
    sse4_2,
    popcnt,
    cx16,
    sahf,
    avx,
    avx2,
    bmi1,
    bmi2,
    f16c,
    fma,
    lzcnt,
    movbe,
    xsave,
    avx_state,
};

// Whether the words report the feature. A bit of a leaf above the highest
// leaf the words report counts as absent, whatever its value, and so does the
// XCR0 state unless leaf 1 reports OSXSAVE.
bool has_feature(const CpuWords& words, CpuFeature feature);

// The feature's name, as above ("sse4.1", "avx_state").
const char* feature_name(CpuFeature feature);

}  // namespace vornix::loader
