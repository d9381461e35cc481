# Cross-build for Linux with one of Debian's cross compilers, named by its
# target triplet in PIBENCH_TARGET (aarch64-linux-gnu, powerpc64le-linux-gnu,
# riscv64-linux-gnu, s390x-linux-gnu); the tests run the binaries under
# qemu-user.
if(NOT PIBENCH_TARGET)
  set(PIBENCH_TARGET $ENV{PIBENCH_TARGET})
endif()
# Checks that CMake compiles on its own read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PIBENCH_TARGET)

# The triplet's processor, as CMake and as qemu-user name it.
set(pibench_processors aarch64-linux-gnu aarch64 aarch64 powerpc64le-linux-gnu ppc64le ppc64le
                       riscv64-linux-gnu riscv64 riscv64 s390x-linux-gnu s390x s390x)
list(FIND pibench_processors "${PIBENCH_TARGET}" at)
if(at LESS 0 OR NOT PIBENCH_TARGET)
  message(FATAL_ERROR "PIBENCH_TARGET must be one of aarch64-linux-gnu, powerpc64le-linux-gnu, "
                      "riscv64-linux-gnu or s390x-linux-gnu, not '${PIBENCH_TARGET}'")
endif()
math(EXPR at_cmake "${at} + 1")
math(EXPR at_qemu "${at} + 2")
list(GET pibench_processors ${at_cmake} processor)
list(GET pibench_processors ${at_qemu} qemu_name)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})

set(CMAKE_C_COMPILER ${PIBENCH_TARGET}-gcc)
set(CMAKE_CXX_COMPILER ${PIBENCH_TARGET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${PIBENCH_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's shared libraries (libgomp, libstdc++) come from the cross
# toolchain's folder.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${qemu_name} -L /usr/${PIBENCH_TARGET})
