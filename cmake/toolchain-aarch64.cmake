# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu), whose libraries and headers lie under /usr/aarch64-linux-gnu.
# Test programs run through user-mode QEMU (qemu-user-static or qemu-user) when it is
# installed, so that ctest and gtest_discover_tests work as on the host.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# scripts/cross_aarch64.sh builds and runs the C++ and C tests this way.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(PELUMBRA_CROSS_TRIPLE aarch64-linux-gnu)
set(PELUMBRA_CROSS_SYSROOT /usr/${PELUMBRA_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${PELUMBRA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELUMBRA_CROSS_TRIPLE}-g++)

# Libraries, headers and packages of the target only; programs (the build tools) of the host.
set(CMAKE_FIND_ROOT_PATH ${PELUMBRA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(PELUMBRA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
  if(PELUMBRA_QEMU_AARCH64)
    # -L: the target's dynamic loader and shared libraries.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELUMBRA_QEMU_AARCH64} -L ${PELUMBRA_CROSS_SYSROOT})
  endif()
endif()
