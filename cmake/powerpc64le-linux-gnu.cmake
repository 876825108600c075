# Toolchain for ppc64le Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc64le-linux-gnu.cmake
# (its processor, compiler and emulator: its line of cmake/architectures)
set(PROBES_TRIPLET powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
