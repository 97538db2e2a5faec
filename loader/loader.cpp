// The vornix_core extension of the dispatching build: its init function
// chooses the instruction-set level this processor runs (or the one
// VORNIX_CORE_LEVEL names), loads that level's whole engine and binding from
// the folder beside this file, and returns the module its init function makes.
//
// Each level is a shared object of its own, loaded with RTLD_LOCAL and
// exporting nothing but its init function, so no code of one level (Eigen's
// inline functions, the engine's templates) can be bound to another's, and
// matrices never cross between levels. The choice is made once, before any
// engine code runs, and holds for every thread; a call into the module then
// costs what it costs in a build for one level.
//
// Written against the interpreter's C API and the C library only: this file is
// compiled for the baseline and must not reach any engine code.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/cpu_features.h"
#include "loader/instruction_levels.h"

// The folder of the levels, beside this file: its dot keeps it from being
// imported as a package. Each level's file is its name and this extension's
// own suffix (".cpython-39-x86_64-linux-gnu.so"), so that wheels of several
// CPythons installed into one folder keep their levels apart.
#ifndef VORNIX_LEVELS_FOLDER
#error "VORNIX_LEVELS_FOLDER must name the folder of the levels"
#endif
#ifndef VORNIX_LEVEL_SUFFIX
#error "VORNIX_LEVEL_SUFFIX must give the file name suffix of the levels"
#endif

namespace {

using vornix::loader::InstructionLevel;

constexpr const char* level_variable = "VORNIX_CORE_LEVEL";
constexpr const char* show_variable = "VORNIX_CORE_SHOW_LEVEL";

using InitFunction = PyObject* (*)();

const char* environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The check each level's init function makes, made here first: an interpreter
// of another minor version may lack a symbol a level needs, and would then be
// refused with the dynamic linker's message instead of this one.
bool interpreter_is_the_compiled_one() {
    const char* compiled = Py_STRINGIFY(PY_MAJOR_VERSION) "." Py_STRINGIFY(PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    std::size_t length = std::strlen(compiled);
    if (std::strncmp(running, compiled, length) == 0 && !(running[length] >= '0' && running[length] <= '9'))
        return true;
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                 "incompatible: %s.",
                 compiled, running);
    return false;
}

// The level to load, or nullptr with ImportError set.
const InstructionLevel* choose_level(const vornix::loader::CpuWords& words) {
    const char* forced = environment_value(level_variable);
    if (forced == nullptr) return &vornix::loader::best_level(words);
    char names[128];
    vornix::loader::describe_levels(names, sizeof names);
    const InstructionLevel* level = vornix::loader::find_level(forced);
    if (level == nullptr) {
        PyErr_Format(PyExc_ImportError, "%s=%.100s names no instruction-set level of vornix_core; its levels are %s",
                     level_variable, forced, names);
        return nullptr;
    }
    if (!vornix::loader::can_run(*level, words)) {
        char missing[256];
        vornix::loader::describe_missing_features(*level, words, missing, sizeof missing);
        PyErr_Format(PyExc_ImportError,
                     "%s=%s names a level this processor cannot run: it lacks %s (it runs %s; the levels are %s)",
                     level_variable, level->name, missing, vornix::loader::best_level(words).name, names);
        return nullptr;
    }
    return level;
}

// The path of the level's file beside this one, into `path`; false with
// ImportError set where it cannot be told.
bool level_path(const InstructionLevel& level, char* path, std::size_t size) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&interpreter_is_the_compiled_one), &self) == 0 || self.dli_fname == nullptr) {
        PyErr_SetString(PyExc_ImportError, "vornix_core cannot tell the path of its own file");
        return false;
    }
    const char* slash = std::strrchr(self.dli_fname, '/');
    int folder_length = slash == nullptr ? 1 : int(slash - self.dli_fname);
    const char* folder = slash == nullptr ? "." : self.dli_fname;
    int written = std::snprintf(path, size, "%.*s/%s/%s%s", folder_length, folder, VORNIX_LEVELS_FOLDER, level.name,
                                VORNIX_LEVEL_SUFFIX);
    if (written < 0 || std::size_t(written) >= size) {
        PyErr_Format(PyExc_ImportError, "vornix_core's path is too long: %s", self.dli_fname);
        return false;
    }
    return true;
}

void show_choice(const InstructionLevel& level, const vornix::loader::CpuWords& words, const char* path) {
    const char* shown = environment_value(show_variable);
    if (shown == nullptr || std::strcmp(shown, "0") == 0) return;
    const InstructionLevel& best = vornix::loader::best_level(words);
    if (environment_value(level_variable) != nullptr)
        PySys_FormatStderr("vornix_core: instruction-set level %s, set by %s (this processor runs %s), from %s\n",
                           level.name, level_variable, best.name, path);
    else
        PySys_FormatStderr("vornix_core: instruction-set level %s, the highest this processor runs, from %s\n",
                           level.name, path);
}

}  // namespace

extern "C" PyMODINIT_FUNC PyInit_vornix_core() {
    if (!interpreter_is_the_compiled_one()) return nullptr;
    const vornix::loader::CpuWords words = vornix::loader::read_cpu_words();
    const InstructionLevel* level = choose_level(words);
    if (level == nullptr) return nullptr;
    char path[PATH_MAX];
    if (!level_path(*level, path, sizeof path)) return nullptr;
    show_choice(*level, words, path);
    // Kept loaded for the life of the process, as the interpreter keeps every
    // extension: the module's objects run its code.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        PyErr_Format(PyExc_ImportError, "vornix_core cannot load its %s level: %s", level->name, dlerror());
        return nullptr;
    }
    auto init = reinterpret_cast<InitFunction>(dlsym(handle, "PyInit_vornix_core"));
    if (init == nullptr) {
        PyErr_Format(PyExc_ImportError, "vornix_core's %s level has no init function: %s", level->name, path);
        return nullptr;
    }
    return init();
}
