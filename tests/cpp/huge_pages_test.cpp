#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/huge_pages.h"
#include "kernels/matrix.h"

namespace vornix::core {
namespace {

// The kernel's transparent huge page setting, the bracketed word of
// "always [madvise] never"; empty where the kernel has none.
std::string huge_page_setting() {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = text.find('['), close = text.find(']');
    return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// The THPeligible line of the mapping that holds `address`, from /proc/self/smaps.
std::string eligibility_at(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= address && address < end;
        } else if (inside && line.rfind("THPeligible:", 0) == 0) {
            return line;
        }
    }
    return "";
}

// A tensor of a large batch gets its storage advised: where huge pages are
// given only on request, the aligned part of it becomes eligible for them.
TEST(HugePages, LargeNewStorageIsEligibleWhereHugePagesAreGivenOnRequest) {
    if (huge_page_setting() != "madvise") GTEST_SKIP() << "the kernel's setting is '" << huge_page_setting() << "'";
    Matrix m;
    resize_uninitialised(m, 4096, 1024);  // 16 MiB
    const std::uintptr_t inside =
        (reinterpret_cast<std::uintptr_t>(m.data()) + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::string line = eligibility_at(inside);
    ASSERT_FALSE(line.empty()) << "no mapping holds the tensor";
    EXPECT_EQ(line.back(), '1') << line;
}

}  // namespace
}  // namespace vornix::core
