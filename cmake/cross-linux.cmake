# Cross-building the probes for another Linux architecture with Debian's
# cross compilers, their programs run by qemu-user.  Included by the
# per-architecture toolchain files beside this one, which set
# PROBES_TRIPLET; the rest (processor, compiler, emulator) is that
# triplet's line of the table cmake/architectures.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures PROBES_ARCH_LINE
  REGEX "^[^# \t]+[ \t]+${PROBES_TRIPLET}[ \t]")
if(NOT PROBES_ARCH_LINE)
  message(FATAL_ERROR "${PROBES_TRIPLET} has no line in ${CMAKE_CURRENT_LIST_DIR}/architectures")
endif()
string(REGEX REPLACE "[ \t]+" ";" PROBES_ARCH_LINE "${PROBES_ARCH_LINE}")
list(GET PROBES_ARCH_LINE 2 CMAKE_SYSTEM_PROCESSOR)
list(GET PROBES_ARCH_LINE 3 PROBES_QEMU)
list(GET PROBES_ARCH_LINE 14 CMAKE_CXX_COMPILER)
# Debian's C compiler beside it, for GoogleTest's project, which asks for C.
string(REGEX REPLACE "g\\+\\+$" "gcc" CMAKE_C_COMPILER "${CMAKE_CXX_COMPILER}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_FIND_ROOT_PATH /usr/${PROBES_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROBES_QEMU} -L /usr/${PROBES_TRIPLET})
