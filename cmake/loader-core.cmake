# The loader's core against the host environment (host/env/), as a static library for the
# unit tests, the tools, the benchmarks and the fuzzers; COMPILE gives the compile options,
# LINK the options its users link with (the sanitizers' runtimes).
include(${CMAKE_CURRENT_LIST_DIR}/core-sources.cmake)

set(BOOTSTRAP_HOST_ENV_SOURCES
  host_cpu.cc host_efi.cc host_image.cc host_libc.cc host_load.cc host_mmio.cc host_pl011.cc
  host_platforms.cc host_prr.cc host_ram.cc host_reset.cc host_scif.cc host_transmitter.cc
  loader_cmdline.cc)
list(TRANSFORM BOOTSTRAP_HOST_ENV_SOURCES PREPEND ${BOOTSTRAP_ROOT}/host/env/)

# The host's model of a TPM hashes with the system's crypto library.
find_package(OpenSSL REQUIRED)

# Each build of the core comes with the pieces that the image tool shares with it, each a
# small library of that build (NAME_elf, NAME_firmware_layout, NAME_pcr_log) which the core
# and the tool link alike.
set(BOOTSTRAP_SHARED_PIECES elf firmware_layout pcr_log)
set(BOOTSTRAP_PIECE_elf ${BOOTSTRAP_ELF_READER_SOURCES})
set(BOOTSTRAP_PIECE_firmware_layout ${BOOTSTRAP_ROOT}/host/env/firmware_layout.cc)
set(BOOTSTRAP_PIECE_pcr_log ${BOOTSTRAP_ROOT}/host/env/pcr_log.cc)

function(add_loader_core name)
  cmake_parse_arguments(PARSE_ARGV 1 core "" "" "COMPILE;LINK")
  set(pieces)
  foreach(piece ${BOOTSTRAP_SHARED_PIECES})
    add_library(${name}_${piece} STATIC ${BOOTSTRAP_PIECE_${piece}})
    target_include_directories(${name}_${piece} PRIVATE ${BOOTSTRAP_INCLUDES} ${BOOTSTRAP_ROOT}/host)
    target_include_directories(${name}_${piece} SYSTEM PRIVATE /usr/include/efi
                               /usr/include/efi/x86_64)
    target_compile_options(${name}_${piece} PRIVATE ${core_COMPILE})
    target_link_options(${name}_${piece} INTERFACE ${core_LINK})
    list(APPEND pieces ${name}_${piece})
  endforeach()
  target_link_libraries(${name}_pcr_log PUBLIC OpenSSL::Crypto)
  add_library(${name} STATIC ${BOOTSTRAP_CORE_SOURCES} ${BOOTSTRAP_ALL_BOARD_SOURCES}
                             ${BOOTSTRAP_HOST_ENV_SOURCES})
  target_include_directories(${name} PUBLIC ${BOOTSTRAP_INCLUDES} ${BOOTSTRAP_ROOT}/host)
  target_include_directories(${name} SYSTEM PUBLIC /usr/include/efi /usr/include/efi/x86_64)
  target_compile_options(${name} PUBLIC ${core_COMPILE})
  target_link_options(${name} PUBLIC ${core_LINK})
  target_link_libraries(${name} PUBLIC ${pieces})
endfunction()
