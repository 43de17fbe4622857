# Cross toolchain for the AArch64 UEFI images: Debian's aarch64-linux-gnu compilers,
# picolibc's release build as the C library, gnu-efi unpacked by scripts/setup.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

get_filename_component(_top "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(GNU_EFI_ROOT "${_top}/build/deps/gnu-efi-arm64/usr" CACHE PATH "gnu-efi for arm64")
set(PICOLIBC_ROOT "/usr/lib/picolibc/aarch64-linux-gnu" CACHE PATH "picolibc for aarch64")
