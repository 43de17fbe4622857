# The loader's core against the host environment (host/env/), as a static library for the
# unit tests, the tools and the benchmarks; COMPILE gives the compile options, LINK the
# options its users link with (the sanitizers' runtimes).
file(GLOB host_env_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/host/env/*.cc)

function(add_loader_core name)
  cmake_parse_arguments(PARSE_ARGV 1 core "" "" "COMPILE;LINK")
  add_library(${name} STATIC ${BOOTSTRAP_CORE_SOURCES} ${host_env_sources})
  target_include_directories(${name} PUBLIC ${BOOTSTRAP_INCLUDES} ${CMAKE_SOURCE_DIR}/host)
  target_include_directories(${name} SYSTEM PUBLIC /usr/include/efi /usr/include/efi/x86_64)
  target_compile_options(${name} PUBLIC ${core_COMPILE})
  target_link_options(${name} PUBLIC ${core_LINK})
endfunction()
