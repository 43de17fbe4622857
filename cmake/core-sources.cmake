# The loader core's sources, listed once for every build of it: the board images, the host
# core of the tests, tools and benchmarks (cmake/loader-core.cmake), and the fuzzers, which
# are a clang project of their own. A file added here reaches all of them. Each board's
# image links the core and that board's sources; the host builds take every board.
include_guard(GLOBAL)
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH BOOTSTRAP_ROOT)

set(BOOTSTRAP_BUILD_NUMBER 1 CACHE STRING "Build number shown in the loader's build line")
# The build line is fixed at configure time; string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
# Without it the date is that of the last commit, so that configuring again does not change
# the loader and the build stays reproducible.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${BOOTSTRAP_ROOT}
    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_time)
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
string(TIMESTAMP BOOTSTRAP_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
configure_file(${BOOTSTRAP_ROOT}/src/boot/build_info.cc.in
               ${CMAKE_BINARY_DIR}/generated/build_info.cc @ONLY)

set(BOOTSTRAP_CORE_SOURCES
  base/options.cc base/panic.cc
  boot/entry.cc boot/startup.cc
  drivers/console.cc
  efi/efi_console.cc efi/efi_env.cc efi/efi_reset.cc efi/firmware_memory.cc efi/measured_boot.cc
  elf/elf_loader.cc
  handover/handed_over_memory.cc handover/init_kip.cc
  handover/kernel_options.cc
  handover/kernel_pages.cc handover/kip_location.cc
  libc/strtol.cc
  memory/dump_ram.cc memory/free_memory.cc memory/region.cc
  memory/region_list.cc
  modules/attributes.cc modules/boot_modules.cc modules/image_checks.cc
  modules/image_info.cc modules/module_info_block.cc modules/module_relocation.cc
  platform/kernel_config.cc platform/platform_arm.cc)
list(TRANSFORM BOOTSTRAP_CORE_SOURCES PREPEND ${BOOTSTRAP_ROOT}/src/)
list(APPEND BOOTSTRAP_CORE_SOURCES ${CMAKE_BINARY_DIR}/generated/build_info.cc)
# The ELF reader, which the image tool shares with the core: a board image takes it with the
# core, a host build of the core makes it a library of its own that the tool links too.
set(BOOTSTRAP_ELF_READER_SOURCES ${BOOTSTRAP_ROOT}/src/elf/elf.cc)
# What each board adds to the core: its platform and its console's driver.
set(BOOTSTRAP_BOARDS rcar3 qemu)
set(BOOTSTRAP_BOARD_SOURCES_rcar3
  ${BOOTSTRAP_ROOT}/src/boards/rcar3/platform_rcar3.cc ${BOOTSTRAP_ROOT}/src/drivers/scif_port.cc)
set(BOOTSTRAP_BOARD_SOURCES_qemu
  ${BOOTSTRAP_ROOT}/src/boards/qemu_virt/platform_qemu_virt.cc
  ${BOOTSTRAP_ROOT}/src/drivers/pl011_port.cc)
set(BOOTSTRAP_ALL_BOARD_SOURCES)
foreach(board ${BOOTSTRAP_BOARDS})
  list(APPEND BOOTSTRAP_ALL_BOARD_SOURCES ${BOOTSTRAP_BOARD_SOURCES_${board}})
endforeach()
set(BOOTSTRAP_INCLUDES ${BOOTSTRAP_ROOT}/src ${BOOTSTRAP_ROOT}/include)
