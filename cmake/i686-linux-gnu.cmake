# Cross toolchain for x86 emulators with Debian's g++-i686-linux-gnu, linked statically. Its
# tests run natively where the kernel runs 32-bit x86 programs, else under qemu-i386: the
# top-level CMakeLists.txt finds out which and says so.
set(PM_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
