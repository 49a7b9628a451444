# Builds for the board's processor (32-bit ARM, Cortex-A9, hard-float ABI) with Debian's cross
# compiler; programs run under qemu-user with the target's libraries. Used by scripts/run-tests-armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VEX2_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VEX2_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VEX2_TARGET_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-a9")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-a9")

# The target's libraries (Debian's cross packages) and what the build installs for it (GoogleTest).
set(VEX2_TARGET_PREFIX /usr/${VEX2_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${VEX2_TARGET_PREFIX} ${VEX2_TARGET_EXTRA_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and test discovery at build time) run the target's programs through qemu, as a Cortex-A9.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${VEX2_TARGET_PREFIX};-cpu;cortex-a9)
