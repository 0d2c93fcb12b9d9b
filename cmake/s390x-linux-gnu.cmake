# s390x-linux-gnu.cmake - cross build for 64-bit IBM Z Linux (s390x), a
# big-endian target, with Debian's cross compiler (package
# g++-s390x-linux-gnu).  The programs run under qemu's user-mode emulator
# (package qemu-user), which CTest uses as the emulator when it is
# installed; the target's C and C++ runtimes come from the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(VESK_CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_C_COMPILER ${VESK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_CROSS_TRIPLE}-g++)

set(VESK_CROSS_SYSROOT /usr/${VESK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${VESK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The target's dynamic loader: run under the emulator with --list, it lists
# a program's shared libraries as the host's ldd would (tests/CMakeLists.txt).
set(VESK_TARGET_LOADER ${VESK_CROSS_SYSROOT}/lib/ld64.so.1)

find_program(VESK_QEMU qemu-s390x)
if(VESK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU} -L ${VESK_CROSS_SYSROOT})
endif()
