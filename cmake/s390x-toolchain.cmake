# Cross-building for s390x, a big-endian machine, with Debian's cross compiler
# (g++-s390x-linux-gnu, libc6-dev-s390x-cross); the programs run under qemu-user.
# scripts/cross-test.sh uses it; MORVEL_CROSS_EXTRA names a prefix with what the host
# cannot lend (GoogleTest built for s390x, the xxhash header).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu $ENV{MORVEL_CROSS_EXTRA})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
