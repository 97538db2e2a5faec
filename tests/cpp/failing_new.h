#pragma once
// A replacement of the global operator new for the test executable that links
// failing_new.cpp, which a test can make fail. It lives in a translation unit
// of its own: inlined into a caller's new-expression, its free() would look to
// GCC like a mismatched deallocation.

namespace vornix::testing {

// The next `succeeding` allocations succeed and the one after them throws
// std::bad_alloc; a negative count (the initial state) fails none.
void fail_allocation_after(int succeeding);

}  // namespace vornix::testing
