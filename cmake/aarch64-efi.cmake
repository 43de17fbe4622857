# Cross toolchain for the AArch64 UEFI images: Debian's aarch64-linux-gnu compilers,
# picolibc's release build as the C library, gnu-efi where scripts/setup unpacks it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

include(${CMAKE_CURRENT_LIST_DIR}/dependencies.cmake)
bootstrap_require_efi_toolchain()
set(CMAKE_C_COMPILER ${BOOTSTRAP_CROSS_CC})
set(CMAKE_CXX_COMPILER ${BOOTSTRAP_CROSS_CXX})
