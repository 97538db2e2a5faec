# The engine's libraries, one per folder, and the extension module over them.
#
# Each folder is a static library that links only the folders below it:
#
#   runtime   process-wide machinery: thread budget, call gates, fork registry, huge pages
#   kernels   arithmetic on matrices: products, elementwise ranges, transposed copies
#   core      the model's concepts: tensors and the graph, layers, losses, optimizers, model
#   layers    the layers a network is built of
#   module/casters, module/python_runtime, module   the Python binding
#
# A folder's headers are visible only to the folders above it: each library
# publishes an include directory of its own in the build tree that holds just
# its folder (a symbolic link), never the repository root, so an include that
# runs the wrong way fails to compile ("runtime/x.cpp: core/random.h: No such
# file or directory").
#
# Everything here is defined by two functions that take a name suffix and the
# compile options of one instruction set, so that one build can hold the engine
# and module once per CPU level.

# The include directory through which `folder` (a path below the repository
# root, "runtime" or "module/casters") is seen.
function(vornix_folder_include_dir folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(dir "${PROJECT_BINARY_DIR}/include/${name}")
  set(link "${dir}/${folder}")
  get_filename_component(parent "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  # Relative, so that the link holds wherever the tree is seen from: the
  # release builds compile inside a root (chroot) in which the build folder's
  # absolute path is another.
  file(RELATIVE_PATH target "${parent}" "${PROJECT_SOURCE_DIR}/${folder}")
  # A build folder reused for a source tree that moved keeps a stale link.
  if(IS_SYMLINK "${link}")
    file(READ_SYMLINK "${link}" existing)
    if(NOT existing STREQUAL target)
      file(REMOVE "${link}")
    endif()
  endif()
  if(NOT IS_SYMLINK "${link}")
    file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

# A static library of the sources of `folder` alone, named `target`, whose
# headers its dependents see. ARGN: the libraries it builds on.
function(vornix_folder_library target folder)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
  add_library(${target} STATIC ${sources})
  vornix_folder_include_dir(${folder} include_dir)
  target_include_directories(${target} PUBLIC "${include_dir}")
  target_link_libraries(${target} PUBLIC ${ARGN})
  target_compile_options(${target} PRIVATE ${VORNIX_WARNINGS})
endfunction()

# vornix_add_engine(SUFFIX) defines vornix_runtime${SUFFIX}, vornix_kernels,
# vornix_model (core/), vornix_layers and vornix_engine${SUFFIX}, the whole
# engine for tests and benchmarks. ARCH_OPTIONS: the instruction set's options.
function(vornix_add_engine suffix)
  cmake_parse_arguments(ARG "" "" "ARCH_OPTIONS" ${ARGN})
  # Usage requirements: whatever includes the engine's headers compiles Eigen's
  # inline arithmetic, so it must compile it as the engine does.
  # -ffp-contract=off keeps GCC from fusing a * b + c: weight initialisation and
  # the optimizer steps are fixed bit for bit. The instruction set is shared for
  # another reason: Eigen's alignment of heap matrices depends on it, and a matrix
  # allocated by code built for AVX must not be freed by code built without.
  # Optimisation itself follows the build type (Release: CMake's -O3).
  add_library(vornix_arithmetic${suffix} INTERFACE)
  target_link_libraries(vornix_arithmetic${suffix} INTERFACE Eigen3::Eigen OpenMP::OpenMP_CXX)
  target_compile_options(vornix_arithmetic${suffix} INTERFACE -ffp-contract=off ${ARG_ARCH_OPTIONS})

  vornix_folder_library(vornix_runtime${suffix} runtime vornix_arithmetic${suffix})
  vornix_folder_library(vornix_kernels${suffix} kernels vornix_runtime${suffix})
  # Model owns a root container (core/layer_container.h), which layers/
  # implements: core names no layer.
  vornix_folder_library(vornix_model${suffix} core vornix_kernels${suffix})
  vornix_folder_library(vornix_layers${suffix} layers vornix_model${suffix})
  foreach(library runtime kernels model layers)
    # -fno-math-errno lets Adam's square roots vectorise without changing a
    # result, and -fno-trapping-math lets the activation passes' selects run as
    # vector blends instead of branches: the engine never reads the
    # floating-point exception flags, and neither option changes a computed value.
    target_compile_options(vornix_${library}${suffix} PRIVATE -fno-math-errno -fno-trapping-math)
  endforeach()

  add_library(vornix_engine${suffix} INTERFACE)
  target_link_libraries(vornix_engine${suffix} INTERFACE vornix_layers${suffix})
endfunction()

# vornix_add_module(TARGET SUFFIX) defines the extension module `target` over
# vornix_engine${SUFFIX}, with its casters and Python-runtime glue as libraries
# of their own.
function(vornix_add_module target suffix)
  vornix_folder_library(vornix_module_casters${suffix} module/casters vornix_model${suffix} pybind11::module)
  vornix_folder_library(vornix_module_python_runtime${suffix} module/python_runtime vornix_model${suffix}
                        pybind11::module)
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/module/*.cpp")
  pybind11_add_module(${target} ${sources})
  vornix_folder_include_dir(module include_dir)
  target_include_directories(${target} PRIVATE "${include_dir}")
  target_link_libraries(${target} PRIVATE vornix_engine${suffix} vornix_module_casters${suffix}
                        vornix_module_python_runtime${suffix})
  target_compile_options(${target} PRIVATE ${VORNIX_WARNINGS})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/module/exports.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/module/exports.map")
endfunction()
