# Toolchain for i686 Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
# (its processor, compiler and emulator: its line of cmake/architectures)
set(PROBES_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
