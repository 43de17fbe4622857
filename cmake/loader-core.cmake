# The loader's core against the host environment (host/env/), as a static library for the
# unit tests, the tools, the benchmarks and the fuzzers; COMPILE gives the compile options,
# LINK the options its users link with (the sanitizers' runtimes).
include(${CMAKE_CURRENT_LIST_DIR}/core-sources.cmake)

set(BOOTSTRAP_HOST_ENV_SOURCES
  firmware_layout.cc host_cpu.cc host_efi.cc host_image.cc host_libc.cc host_load.cc
  host_mmio.cc host_pl011.cc host_platforms.cc host_prr.cc host_ram.cc host_reset.cc
  host_scif.cc host_transmitter.cc loader_cmdline.cc pcr_log.cc)
list(TRANSFORM BOOTSTRAP_HOST_ENV_SOURCES PREPEND ${BOOTSTRAP_ROOT}/host/env/)

# The host's model of a TPM hashes with the system's crypto library.
find_package(OpenSSL REQUIRED)

function(add_loader_core name)
  cmake_parse_arguments(PARSE_ARGV 1 core "" "" "COMPILE;LINK")
  add_library(${name} STATIC ${BOOTSTRAP_CORE_SOURCES} ${BOOTSTRAP_ALL_BOARD_SOURCES}
                             ${BOOTSTRAP_HOST_ENV_SOURCES})
  target_include_directories(${name} PUBLIC ${BOOTSTRAP_INCLUDES} ${BOOTSTRAP_ROOT}/host)
  target_include_directories(${name} SYSTEM PUBLIC /usr/include/efi /usr/include/efi/x86_64)
  target_compile_options(${name} PUBLIC ${core_COMPILE})
  target_link_options(${name} PUBLIC ${core_LINK})
  target_link_libraries(${name} PUBLIC OpenSSL::Crypto)
endfunction()
