# The host build: the core against glibc with the host environment, the unit tests, the
# image tool and bootsim. The core is built twice: with ASan and UBSan for tests whose RAM
# lies below 0x7fff7000 (ASan's shadow memory takes everything above), and with UBSan
# alone for whole-board runs. The release build (BOOTSTRAP_RELEASE) makes only the tools
# and both loader images, optimised and without sanitizers, for `cmake --install`.
option(BOOTSTRAP_RELEASE "Host build: only the tools and loader images, -O2, no sanitizers" OFF)

# The install folders (CMAKE_INSTALL_*DIR), for the install rules of every directory.
include(GNUInstallDirs)
# The image tool reads the loader's PE headers with gnu-efi's definitions.
bootstrap_require_file(/usr/include/efi/efi.h "gnu-efi's headers" gnu-efi)

if(BOOTSTRAP_RELEASE)
  set(host_compile_options ${BOOTSTRAP_WARNINGS} -O2 -fshort-wchar)
  set(host_ubsan)
else()
  enable_testing()
  find_package(GTest QUIET)
  if(NOT TARGET GTest::gmock)
    bootstrap_missing("GoogleTest and GoogleMock" "libgtest-dev libgmock-dev")
  endif()
  bootstrap_require_program(BOOTSTRAP_CROSS_CC aarch64-linux-gnu-gcc gcc-aarch64-linux-gnu)
  bootstrap_require_program(BOOTSTRAP_CROSS_CXX aarch64-linux-gnu-g++ g++-aarch64-linux-gnu)
  bootstrap_require_program(BOOTSTRAP_QEMU qemu-system-aarch64 qemu-system-arm)
  set(host_compile_options ${BOOTSTRAP_WARNINGS} -g -O1 -fno-omit-frame-pointer -fshort-wchar)
  set(host_ubsan -fsanitize=undefined -fno-sanitize-recover=undefined)
endif()
set(host_asan -fsanitize=address ${host_ubsan})

# The layouts the kernel shares with the loader, the files the loader is built with:
# freestanding, for a kernel's own AArch64 build (the demo kernel's, and once installed, an
# OS project's as vq_bootstrap::kernel_abi).
add_library(kernel_abi INTERFACE)
target_sources(kernel_abi INTERFACE FILE_SET HEADERS BASE_DIRS ${CMAKE_SOURCE_DIR}/include
  FILES ${CMAKE_SOURCE_DIR}/include/kernel_info_page.h
        ${CMAKE_SOURCE_DIR}/include/kernel_options_page.h
        ${CMAKE_SOURCE_DIR}/include/module_info_block.h)

include(cmake/loader-core.cmake)
add_loader_core(loader_core COMPILE ${host_compile_options} ${host_ubsan} LINK ${host_ubsan})

if(BOOTSTRAP_RELEASE)
  foreach(sub host/md5 host/schema tools/bootimage host/bootsim)
    add_subdirectory(${sub})
  endforeach()
  include(cmake/efi-images.cmake)
  include(cmake/install.cmake)
  return()
endif()
add_loader_core(loader_core_asan COMPILE ${host_compile_options} ${host_asan} LINK ${host_asan})

# Includes in src/ point only to the same or a lower layer, and no layer defines a lower
# layer's members; the small trees show that the check catches an include that points up,
# a folder placed in no layer and a member defined above its class's layer.
set(check_layers python3 ${CMAKE_SOURCE_DIR}/scripts/check-layers)
add_test(NAME layers_point_down COMMAND ${check_layers} ${CMAKE_SOURCE_DIR}/src)
add_test(NAME layers_upward_include_refused COMMAND ${check_layers} ${CMAKE_SOURCE_DIR}/tests/layers/up)
add_test(NAME layers_unlisted_folder_refused
  COMMAND ${check_layers} ${CMAKE_SOURCE_DIR}/tests/layers/unlisted)
add_test(NAME layers_lower_member_defined_above_refused
  COMMAND ${check_layers} ${CMAKE_SOURCE_DIR}/tests/layers/member)
set_tests_properties(layers_point_down layers_upward_include_refused
  layers_unlisted_folder_refused layers_lower_member_defined_above_refused
  PROPERTIES LABELS unit)
set_tests_properties(layers_upward_include_refused PROPERTIES PASS_REGULAR_EXPRESSION
  "memory/list.cc:1: includes boot/startup.h, a higher layer")
set_tests_properties(layers_unlisted_folder_refused PROPERTIES PASS_REGULAR_EXPRESSION
  "gadgets/gadget.h: its folder is in no layer")
set_tests_properties(layers_lower_member_defined_above_refused PROPERTIES
  PASS_REGULAR_EXPRESSION "handover/describe.cc:3: defines Board::describe, a member of platform/board.h")

# Every writable global of the loader's sources has a LOADER_STATE record, so that
# reset_loader_state misses none; the small object shows that a forgotten one is named.
set(check_loader_state python3 ${CMAKE_SOURCE_DIR}/scripts/check-loader-state)
add_library(loader_state_unregistered OBJECT tests/loader_state/unregistered.cc)
target_include_directories(loader_state_unregistered PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_test(NAME loader_state_registered
  COMMAND ${check_loader_state} ${CMAKE_SOURCE_DIR}/src $<TARGET_FILE:loader_core>)
add_test(NAME loader_state_forgotten_refused COMMAND ${check_loader_state}
  ${CMAKE_SOURCE_DIR}/tests/loader_state $<TARGET_OBJECTS:loader_state_unregistered>)
set_tests_properties(loader_state_registered loader_state_forgotten_refused
  PROPERTIES LABELS unit)
set_tests_properties(loader_state_forgotten_refused PROPERTIES
  PASS_REGULAR_EXPRESSION "unregistered.cc.o: forgotten_count has no LOADER_STATE record"
  FAIL_REGULAR_EXPRESSION "registered_count")

include(cmake/efi-images.cmake)
# Where the test programs are built, for the tests that read them by path.
set(BOOTSTRAP_FIXTURE_DIR ${CMAKE_BINARY_DIR}/tests/fixtures)
set(BOOTSTRAP_DEMO_DIR ${CMAKE_BINARY_DIR}/tests/qemu/demo)
include(GoogleTest)
foreach(sub host/md5 host/schema tools/bootimage host/bootsim tests/fixtures tests/unit tests/schema tests/tooldocs tests/sim tests/damaged tests/emulated tests/errata tests/qemu tests/secureboot tests/install tests/mutation bench fuzz)
  add_subdirectory(${sub})
endforeach()
include(cmake/install.cmake)
if(BOOTSTRAP_WITH_EFI)
  foreach(el el1 el2)
    set(flags)
    if(el STREQUAL "el2")
      set(flags --el2)
    endif()
    add_test(NAME qemu_first_boot_${el}
      COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/qemu/first_boot_test.py
              ${CMAKE_SOURCE_DIR}/scripts/qemu-boot ${BOOTSTRAP_QEMU_EFI} ${flags})
    set_tests_properties(qemu_first_boot_${el} PROPERTIES LABELS qemu TIMEOUT 200)
  endforeach()
endif()
