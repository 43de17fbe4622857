# The AArch64 UEFI application: the core, the board's seams and one platform, linked
# with the project's entry and turned into a PE file with objcopy.
if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "configure the EFI builds with cmake/aarch64-efi.cmake (presets efi-*)")
endif()

set(efi_name bootstrap-${BOOTSTRAP_TARGET})
set(efi_platform_list ${CMAKE_SOURCE_DIR}/src/target/platform_list_${BOOTSTRAP_TARGET}.cc)
if(NOT EXISTS ${efi_platform_list})
  message(FATAL_ERROR "unknown BOOTSTRAP_TARGET '${BOOTSTRAP_TARGET}'")
endif()

# Optimised for size: the bulk copies and fills are picolibc's assembly routines and the
# segment copy's explicit block loop, which -Os compiles as -O2 does; the demo boot runs
# 0.4 % more instructions than at -O2 (bench/README.md). A mode-pin setting boots R-Car
# Gen3 on its Cortex-A53 cores: the compiler keeps 64-bit multiply-accumulates from
# directly following a memory access (erratum 835769).
set(efi_compile_options
  ${BOOTSTRAP_WARNINGS} -Os -g -ffreestanding -fno-exceptions -fno-rtti -fshort-wchar -fpic
  -fno-stack-protector -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -fno-unwind-tables -fno-common -fvisibility=hidden -mstrict-align -ffunction-sections
  -fdata-sections -mfix-cortex-a53-835769)

# Each image carries its own platform only: another platform's static object has a
# constructor, and the constructor tables would keep it and its driver in the image.
set(efi_core_sources ${BOOTSTRAP_CORE_SOURCES} ${BOOTSTRAP_ELF_READER_SOURCES}
  ${BOOTSTRAP_BOARD_SOURCES_${BOOTSTRAP_TARGET}})

add_library(loader_objects OBJECT
  ${efi_core_sources}
  src/target/cpu_arm64.cc src/target/libc_target.cc src/target/image_target.cc
  src/target/mmio_target.cc
  ${efi_platform_list})
target_include_directories(loader_objects PRIVATE ${BOOTSTRAP_INCLUDES})
target_include_directories(loader_objects SYSTEM PRIVATE
  ${PICOLIBC_ROOT}/include/release ${GNU_EFI_ROOT}/include/efi
  ${GNU_EFI_ROOT}/include/efi/aarch64)
target_compile_options(loader_objects PRIVATE ${efi_compile_options})

# gnu-efi's libefi.a brings byte-loop memcpy and memset. Made local, they stay libefi's own
# and picolibc's optimised ones serve the loader. A weak copy would not do: it keeps the
# linker from taking picolibc's memcpy, and picolibc's memmove, which hands short overlapping
# moves to its own memcpy, would then run libefi's forward byte loop and corrupt them.
set(efi_lib ${CMAKE_BINARY_DIR}/libefi-local.a)
add_custom_command(OUTPUT ${efi_lib}
  COMMAND ${BOOTSTRAP_CROSS_OBJCOPY} -L memcpy -L memset -L memmove
          ${GNU_EFI_ROOT}/lib/libefi.a ${efi_lib}
  DEPENDS ${GNU_EFI_ROOT}/lib/libefi.a)

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-libgcc-file-name
  OUTPUT_VARIABLE efi_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)

include(cmake/efi-image.cmake)
add_efi_image(NAME ${efi_name} LDS ${CMAKE_SOURCE_DIR}/src/target/loader.lds
  LINK_OPTIONS --gc-sections --defsym=vfprintf=__i_vfprintf
  OBJECTS --undefined=_start --undefined=efi_main $<TARGET_OBJECTS:loader_objects>
  LIBS --start-group ${efi_lib} ${GNU_EFI_ROOT}/lib/libgnuefi.a
       ${PICOLIBC_ROOT}/lib/release/libc.a ${efi_libgcc} --end-group
  DEPENDS loader_objects $<TARGET_OBJECTS:loader_objects> ${efi_lib}
  CHECK_NO_TLS CHECK_ERRATA)
add_custom_target(${efi_name} ALL DEPENDS ${${efi_name}_efi})
