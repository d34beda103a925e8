# What every cross toolchain of a device build shares, for Debian's cross compilers of the
# target PM_CROSS_TRIPLE (set by the toolchain file that includes this one): Linux, the
# triple's compilers, a static link, so that the executable needs no loader or library of the
# device's, and the triple's own root for libraries and headers.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${PM_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PM_CROSS_TRIPLE}-g++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${PM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
