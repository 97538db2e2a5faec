#include "module/python_runtime/gil_release.h"

#include <unistd.h>

#include <cxxabi.h>

namespace vornix::module {

void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Never leaving this handler is what makes swallowing a forced unwind
        // sound: the thread owns no lock here, and exit() ends it.
        for (;;) pause();
    }
}

ReleaseGil::~ReleaseGil() { restore_thread(state_); }

}  // namespace vornix::module
