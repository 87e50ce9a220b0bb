# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu) and arm64 libraries installed as a foreign
# architecture (libdeflate-dev:arm64). Programs built with it, the tests
# among them, run here under qemu-user: ctest starts them through the
# emulator below.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
#
# scripts/arm64.sh (./run arm64) installs the packages and uses this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch folders: headers in /usr/include, arm64 libraries in
# /usr/lib/aarch64-linux-gnu; the cross toolchain's own C and C++ libraries
# in /usr/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The emulator: qemu-user, with the cross toolchain's folder as the root for
# the program's loader. Its libraries come first on the search path, ahead of
# /etc/ld.so.cache, which lists this machine's arm64 C library when libc6:arm64
# is installed: the cross loader paired with that other libc.so.6 hangs in
# pthread_create.
find_program(KELVOR_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KELVOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${KELVOR_QEMU_AARCH64} -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
endif()
