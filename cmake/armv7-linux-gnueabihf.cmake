# Cross toolchain for the device's processor with Debian's g++-arm-linux-gnueabihf: ARMv7-A
# with VFP, linked statically so that the executable needs no loader or library of the
# device's. Tests run under qemu-arm (Debian's qemu-user).
set(PM_CROSS_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")

find_program(PM_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PM_QEMU_ARM})
