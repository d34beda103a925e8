# Cross toolchain for arm64-v8a phones with Debian's g++-aarch64-linux-gnu, linked statically.
# Tests run under qemu-aarch64 (Debian's qemu-user).
set(PM_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)

find_program(PM_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PM_QEMU_AARCH64})
