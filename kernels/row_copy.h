#pragma once
// Copying a block of rows between matrices whose rows lie different strides
// apart, or into the cache.
#include <Eigen/Core>

namespace vornix::core {

// Copies `rows` rows of `cols` floats from src, whose rows lie src_stride
// floats apart, to dst, whose rows lie dst_stride apart; in runs of rows
// shared among the cores, as such a copy is bound by memory, not arithmetic.
void copy_rows(const float* src, Eigen::Index src_stride, Eigen::Index rows, Eigen::Index cols, float* dst,
               Eigen::Index dst_stride);

// Asks for `rows` rows of `cols` floats from src, src_stride floats apart, to
// be brought into the cache, in order and shared among the cores as
// copy_rows is, writing nothing: for rows a product is about to pack in
// short runs from each row, which it would otherwise wait for one run at a
// time.
void prefetch_rows(const float* src, Eigen::Index src_stride, Eigen::Index rows, Eigen::Index cols);

}  // namespace vornix::core
