/*
 * Turns a shape mismatch into an exception that prints both shapes.
 */
#include "core/loss.h"

#include <stdexcept>
#include <string>

namespace vornix::core {

void check_same_shape(const char* loss_name, const Matrix& prediction, const Matrix& target) {
    // Compares each dimension, so (2, 3) against (3, 2) throws although both hold six elements.
    if (prediction.rows() != target.rows() || prediction.cols() != target.cols()) {
        throw std::invalid_argument(std::string(loss_name) + " expects prediction and target of the same shape, got " +
                                    shape_text(prediction) + " and " + shape_text(target) + ".");
    }
}

}  // namespace vornix::core
