# add_efi_image(NAME name LDS script [OBJECTS ...] [LIBS ...] [LINK_OPTIONS ...]
#               [DEPENDS ...] [CHECK_NO_TLS] [CHECK_ERRATA])
# Links an AArch64 UEFI application with the project's entry (src/target/start.S), which
# relocates the image with gnu-efi's _relocate and calls efi_main, into NAME.elf in the
# current binary directory, and turns it into the PE file NAME.efi section by section:
# objcopy writes the PE headers, each section keeps its own protection, and the
# zero-initialised data takes no bytes in the file. Sets NAME_elf and NAME_efi in the
# caller to the two paths. CHECK_ERRATA fails the link when the image holds a sequence that
# Cortex-A53 errata 835769 or 843419 can corrupt.
#
# The linker, called directly, does not get the compiler driver's default workaround for
# erratum 843419, so it is asked for here; it works on the whole output, the libraries'
# code included.
function(add_efi_image)
  cmake_parse_arguments(PARSE_ARGV 0 img "CHECK_NO_TLS;CHECK_ERRATA" "NAME;LDS"
                        "OBJECTS;LIBS;LINK_OPTIONS;DEPENDS")
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${img_NAME}.elf)
  set(efi ${CMAKE_CURRENT_BINARY_DIR}/${img_NAME}.efi)
  set(start ${CMAKE_CURRENT_BINARY_DIR}/${img_NAME}-start.o)
  add_custom_command(OUTPUT ${start}
    COMMAND aarch64-linux-gnu-as ${CMAKE_SOURCE_DIR}/src/target/start.S -o ${start}
    DEPENDS ${CMAKE_SOURCE_DIR}/src/target/start.S VERBATIM)
  set(check)
  if(img_CHECK_NO_TLS)
    list(APPEND check COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check-no-tls.sh ${elf})
    list(APPEND img_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check-no-tls.sh)
  endif()
  if(img_CHECK_ERRATA)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    list(APPEND check COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check-errata.py
         aarch64-linux-gnu-objdump ${elf})
    list(APPEND img_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check-errata.py)
  endif()
  add_custom_command(OUTPUT ${elf}
    COMMAND aarch64-linux-gnu-ld -nostdlib -shared -Bsymbolic -znocombreloc --no-undefined
            --no-warn-rwx-segments --fix-cortex-a53-843419 ${img_LINK_OPTIONS}
            -T ${img_LDS} -o ${elf} ${start} ${img_OBJECTS}
            ${img_LIBS}
    ${check}
    DEPENDS ${img_DEPENDS} ${img_LDS} ${start}
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${efi}
    COMMAND aarch64-linux-gnu-objcopy --target efi-app-aarch64 --strip-all
            --section-alignment 4096 --file-alignment 512
            -j .text -j .rodata -j .rela -j .data -j .reloc -j .bss ${elf} ${efi}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/pe-nx-compat.py ${efi}
    DEPENDS ${elf} ${CMAKE_SOURCE_DIR}/cmake/pe-nx-compat.py VERBATIM)
  set(${img_NAME}_elf ${elf} PARENT_SCOPE)
  set(${img_NAME}_efi ${efi} PARENT_SCOPE)
endfunction()
