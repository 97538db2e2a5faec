#include "loader/cpu_features.h"

#include <cpuid.h>

namespace vornix::loader {

namespace {

constexpr unsigned extended_base = 0x80000000u;
constexpr unsigned osxsave_bit = 27;  // leaf 1 ecx: the OS has set CR4.OSXSAVE, so xgetbv runs

enum class Word { leaf1_ecx, leaf7_ebx, extended1_ecx, xcr0 };

struct FeatureBit {
    const char* name;
    Word word;
    unsigned long long mask;
};

// Indexed by CpuFeature, in its order. Bits as Intel's and AMD's manuals give
// them for cpuid and XCR0.
constexpr FeatureBit feature_bits[] = {
    {"sse3", Word::leaf1_ecx, 1ull << 0},
    {"ssse3", Word::leaf1_ecx, 1ull << 9},
    {"sse4.1", Word::leaf1_ecx, 1ull << 19},
    {"sse4.2", Word::leaf1_ecx, 1ull << 20},
    {"popcnt", Word::leaf1_ecx, 1ull << 23},
    {"cx16", Word::leaf1_ecx, 1ull << 13},
    {"sahf", Word::extended1_ecx, 1ull << 0},
    {"avx", Word::leaf1_ecx, 1ull << 28},
    {"avx2", Word::leaf7_ebx, 1ull << 5},
    {"bmi1", Word::leaf7_ebx, 1ull << 3},
    {"bmi2", Word::leaf7_ebx, 1ull << 8},
    {"f16c", Word::leaf1_ecx, 1ull << 29},
    {"fma", Word::leaf1_ecx, 1ull << 12},
    {"lzcnt", Word::extended1_ecx, 1ull << 5},  // AMD's ABM bit, which Intel's LZCNT shares
    {"movbe", Word::leaf1_ecx, 1ull << 22},
    {"xsave", Word::leaf1_ecx, 1ull << 26},
    {"avx_state", Word::xcr0, (1ull << 1) | (1ull << 2)},  // SSE and AVX register state
};

static_assert(sizeof(feature_bits) / sizeof(feature_bits[0]) == unsigned(CpuFeature::avx_state) + 1,
              "one entry per CpuFeature");

// The word's value, or zero where the words do not reach it.
unsigned long long word_value(const CpuWords& words, Word word) {
    switch (word) {
        case Word::leaf1_ecx: return words.max_leaf >= 1 ? words.leaf1_ecx : 0;
        case Word::leaf7_ebx: return words.max_leaf >= 7 ? words.leaf7_ebx : 0;
        case Word::extended1_ecx: return words.max_extended_leaf >= extended_base + 1 ? words.extended1_ecx : 0;
        case Word::xcr0: return word_value(words, Word::leaf1_ecx) & (1u << osxsave_bit) ? words.xcr0 : 0;
    }
    return 0;
}

unsigned long long read_xcr0() {
    unsigned eax = 0, edx = 0;
    // The instruction by its bytes: the xgetbv intrinsic would need -mxsave,
    // which this baseline file is not compiled with.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<unsigned long long>(edx) << 32) | eax;
}

}  // namespace

CpuWords read_cpu_words() {
    CpuWords words;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    words.max_leaf = __get_cpuid_max(0, nullptr);
    if (words.max_leaf >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) words.leaf1_ecx = ecx;
    if (words.max_leaf >= 7 && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) words.leaf7_ebx = ebx;
    words.max_extended_leaf = __get_cpuid_max(extended_base, nullptr);
    if (words.max_extended_leaf >= extended_base + 1 && __get_cpuid(extended_base + 1, &eax, &ebx, &ecx, &edx))
        words.extended1_ecx = ecx;
    // xgetbv faults unless the OS has enabled it, which OSXSAVE reports.
    if (words.leaf1_ecx & (1u << osxsave_bit)) words.xcr0 = read_xcr0();
    return words;
}

bool has_feature(const CpuWords& words, CpuFeature feature) {
    const FeatureBit& bit = feature_bits[unsigned(feature)];
    return (word_value(words, bit.word) & bit.mask) == bit.mask;
}

const char* feature_name(CpuFeature feature) { return feature_bits[unsigned(feature)].name; }

}  // namespace vornix::loader
