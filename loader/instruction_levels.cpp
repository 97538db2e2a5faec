#include "loader/instruction_levels.h"

#include <cstdio>
#include <cstring>

namespace vornix::loader {

namespace {

// x86-64-v2's extensions and v3's own, as the psABI lists them.
constexpr CpuFeature x86_64_v3_features[] = {
    CpuFeature::sse3,  CpuFeature::ssse3,     CpuFeature::sse4_1, CpuFeature::sse4_2, CpuFeature::popcnt,
    CpuFeature::cx16,  CpuFeature::sahf,      CpuFeature::avx,    CpuFeature::avx2,   CpuFeature::bmi1,
    CpuFeature::bmi2,  CpuFeature::f16c,      CpuFeature::fma,    CpuFeature::lzcnt,  CpuFeature::movbe,
    CpuFeature::xsave, CpuFeature::avx_state,
};

// Appends `text` to the terminated string in `out` as far as `size` allows.
void append(char* out, std::size_t size, const char* text) {
    std::size_t used = std::strlen(out);
    if (used + 1 < size) std::snprintf(out + used, size - used, "%s", text);
}

void clear(char* out, std::size_t size) {
    if (size > 0) out[0] = '\0';
}

}  // namespace

const InstructionLevel instruction_levels[] = {
    {"x86-64", nullptr, 0},
    {"x86-64-v3", x86_64_v3_features, sizeof(x86_64_v3_features) / sizeof(x86_64_v3_features[0])},
};
const std::size_t instruction_level_count = sizeof(instruction_levels) / sizeof(instruction_levels[0]);

const InstructionLevel* find_level(const char* name) {
    for (std::size_t i = 0; i < instruction_level_count; ++i)
        if (std::strcmp(instruction_levels[i].name, name) == 0) return &instruction_levels[i];
    return nullptr;
}

bool can_run(const InstructionLevel& level, const CpuWords& words) {
    for (std::size_t i = 0; i < level.feature_count; ++i)
        if (!has_feature(words, level.features[i])) return false;
    return true;
}

const InstructionLevel& best_level(const CpuWords& words) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < instruction_level_count; ++i)
        if (can_run(instruction_levels[i], words)) best = i;
    return instruction_levels[best];
}

void describe_missing_features(const InstructionLevel& level, const CpuWords& words, char* out, std::size_t size) {
    clear(out, size);
    for (std::size_t i = 0; i < level.feature_count; ++i) {
        if (has_feature(words, level.features[i])) continue;
        if (size > 0 && out[0] != '\0') append(out, size, ", ");
        append(out, size, feature_name(level.features[i]));
    }
}

void describe_levels(char* out, std::size_t size) {
    clear(out, size);
    for (std::size_t i = 0; i < instruction_level_count; ++i) {
        if (i > 0) append(out, size, ", ");
        append(out, size, instruction_levels[i].name);
    }
}

}  // namespace vornix::loader
