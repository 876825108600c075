# Toolchain for s390x Linux: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
# (its processor, compiler and emulator: its line of cmake/architectures)
set(PROBES_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
