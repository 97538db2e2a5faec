#include "kernels/matrix.h"

#include <cstdint>
#include <limits>
#include <new>

#include "runtime/huge_pages.h"

namespace vornix::core {

void check_element_count(Eigen::Index rows, Eigen::Index cols) {
    constexpr std::int64_t max_elements = std::numeric_limits<std::int32_t>::max();
    if (rows < 0 || cols < 0 || rows > max_elements || cols > max_elements ||
        static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(cols) > max_elements) {
        throw std::bad_alloc();
    }
}

void resize_uninitialised(Matrix& m, Eigen::Index rows, Eigen::Index cols) {
    check_element_count(rows, cols);
    const bool reallocated = rows * cols != m.size();
    if (reallocated) m.resize(0, 0);
    m.resize(rows, cols);
    if (reallocated) advise_huge_pages(m.data(), static_cast<std::size_t>(m.size()) * sizeof(float));
}

Matrix make_matrix(Eigen::Index rows, Eigen::Index cols) {
    Matrix m;
    resize_uninitialised(m, rows, cols);
    return m;
}

std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

std::string shape_text(const Matrix& m) { return shape_text(m.rows(), m.cols()); }

}  // namespace vornix::core
