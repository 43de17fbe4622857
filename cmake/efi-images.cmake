# Both loader images, built through their own presets (they need the cross toolchain).
# Their paths are set here once, for every directory that boots or checks them.
set(BOOTSTRAP_QEMU_EFI ${CMAKE_SOURCE_DIR}/build/efi-qemu/bootstrap-qemu.efi)
set(BOOTSTRAP_RCAR3_EFI ${CMAKE_SOURCE_DIR}/build/efi-rcar3/bootstrap-rcar3.efi)
set(BOOTSTRAP_RCAR3_ELF ${CMAKE_SOURCE_DIR}/build/efi-rcar3/bootstrap-rcar3.elf)
set(BOOTSTRAP_QEMU_ELF ${CMAKE_SOURCE_DIR}/build/efi-qemu/bootstrap-qemu.elf)
if(BOOTSTRAP_WITH_EFI)
  # Their own configure step runs only at build time; what it needs is checked now.
  bootstrap_require_efi_toolchain()
  # The outer make's job server does not reach the make of a command, which would fall back
  # to one job with a warning; each image's build takes the machine's cores instead.
  cmake_host_system_information(RESULT efi_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  foreach(board rcar3 qemu)
    add_custom_target(efi-${board} ALL
      COMMAND ${CMAKE_COMMAND} --preset efi-${board} > /dev/null
      COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS
              ${CMAKE_COMMAND} --build ${CMAKE_SOURCE_DIR}/build/efi-${board} --parallel ${efi_jobs}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} USES_TERMINAL VERBATIM)
  endforeach()
endif()
