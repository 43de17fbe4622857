# Cross toolchain for the AArch64 UEFI images: Debian's aarch64-linux-gnu compilers,
# picolibc's release build as the C library, gnu-efi where scripts/setup unpacks it.
# The top CMakeLists.txt checks that they are there before it enables the languages.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
