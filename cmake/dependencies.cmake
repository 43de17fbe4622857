# What the builds take from the machine, each with the Debian package that brings it.
# scripts/setup installs all of them; a missing one stops the configure step with one line
# that names it and that command, instead of a compiler error deep inside the build.
include_guard(GLOBAL)

# gnu-efi's arm64 package shares its file paths with the host's gnu-efi, so the two cannot
# be installed side by side. scripts/setup unpacks the arm64 one into the user's cache
# folder instead, where every clone of the project on the machine finds it.
if(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_bootstrap_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_bootstrap_cache "$ENV{HOME}/.cache")
endif()
set(GNU_EFI_ROOT "${_bootstrap_cache}/vq_bootstrap/gnu-efi-arm64/usr" CACHE PATH
    "gnu-efi for arm64, as scripts/setup unpacks it")
set(PICOLIBC_ROOT "/usr/lib/picolibc/aarch64-linux-gnu" CACHE PATH "picolibc for aarch64")

# The blank in front keeps CMake from wrapping the line.
function(bootstrap_missing what package)
  message(FATAL_ERROR " ${what} is missing (Debian package ${package}): run scripts/setup")
endfunction()

# Sets the cache variable VAR to the program's path.
function(bootstrap_require_program var program package)
  find_program(${var} ${program})
  if(NOT ${var})
    bootstrap_missing(${program} ${package})
  endif()
endfunction()

function(bootstrap_require_file path what package)
  if(NOT EXISTS "${path}")
    bootstrap_missing("${what} (${path})" "${package}")
  endif()
endfunction()

# What every AArch64 UEFI application of the project is linked from.
function(bootstrap_require_efi_toolchain)
  bootstrap_require_program(BOOTSTRAP_CROSS_CC aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu)
  bootstrap_require_program(BOOTSTRAP_CROSS_CXX aarch64-linux-gnu-g++ g++-aarch64-linux-gnu)
  bootstrap_require_program(BOOTSTRAP_CROSS_LD aarch64-linux-gnu-ld binutils-aarch64-linux-gnu)
  bootstrap_require_program(BOOTSTRAP_CROSS_OBJCOPY aarch64-linux-gnu-objcopy
                            binutils-aarch64-linux-gnu)
  bootstrap_require_file(${PICOLIBC_ROOT}/lib/release/libc.a "picolibc for aarch64"
                         picolibc-aarch64-linux-gnu)
  bootstrap_require_file(${GNU_EFI_ROOT}/lib/libgnuefi.a "gnu-efi for arm64"
                         "gnu-efi:arm64, unpacked")
endfunction()
