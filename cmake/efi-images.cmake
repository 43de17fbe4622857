# Both loader images, built through their own presets (they need the cross toolchain).
# Their paths are set here once, for every directory that boots or checks them.
set(BOOTSTRAP_QEMU_EFI ${CMAKE_SOURCE_DIR}/build/efi-qemu/bootstrap-qemu.efi)
set(BOOTSTRAP_RCAR3_EFI ${CMAKE_SOURCE_DIR}/build/efi-rcar3/bootstrap-rcar3.efi)
set(BOOTSTRAP_RCAR3_ELF ${CMAKE_SOURCE_DIR}/build/efi-rcar3/bootstrap-rcar3.elf)
if(BOOTSTRAP_WITH_EFI)
  # Their own configure step runs only at build time; what it needs is checked now.
  bootstrap_require_efi_toolchain()
  foreach(board rcar3 qemu)
    add_custom_target(efi-${board} ALL
      COMMAND ${CMAKE_COMMAND} --preset efi-${board} > /dev/null
      COMMAND ${CMAKE_COMMAND} --build ${CMAKE_SOURCE_DIR}/build/efi-${board}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} USES_TERMINAL VERBATIM)
  endforeach()
endif()
