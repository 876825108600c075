# Cross-building the probes for another Linux architecture with Debian's
# cross compilers (g++-TRIPLET), their programs run by qemu-user.  Included
# by the per-architecture toolchain files beside this one, which set
# CMAKE_SYSTEM_PROCESSOR, PROBES_TRIPLET and PROBES_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${PROBES_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${PROBES_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBES_QEMU} -L /usr/${PROBES_TRIPLET})
