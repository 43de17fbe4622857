# add_efi_image(NAME name LDS script CRT0 object [OBJECTS ...] [LIBS ...] [LINK_OPTIONS ...]
#               [DEPENDS ...] [CHECK_NO_TLS] [CHECK_ERRATA])
# Links an AArch64 UEFI application with gnu-efi's PE header (crt0) into NAME.elf in the
# current binary directory and turns it into the PE file NAME.efi, padded to the end of its
# data; sets NAME_elf and NAME_efi in the caller to the two paths. CHECK_ERRATA fails the
# link when the image holds a sequence that Cortex-A53 errata 835769 or 843419 can corrupt.
#
# The linker, called directly, does not get the compiler driver's default workaround for
# erratum 843419, so it is asked for here; it works on the whole output, the libraries'
# code included.
function(add_efi_image)
  cmake_parse_arguments(PARSE_ARGV 0 img "CHECK_NO_TLS;CHECK_ERRATA" "NAME;LDS;CRT0"
                        "OBJECTS;LIBS;LINK_OPTIONS;DEPENDS")
  set(elf ${CMAKE_CURRENT_BINARY_DIR}/${img_NAME}.elf)
  set(efi ${CMAKE_CURRENT_BINARY_DIR}/${img_NAME}.efi)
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
            --defsym=EFI_SUBSYSTEM=0xa -T ${img_LDS} -o ${elf} ${img_CRT0} ${img_OBJECTS}
            ${img_LIBS}
    ${check}
    DEPENDS ${img_DEPENDS} ${img_LDS}
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${efi}
    COMMAND aarch64-linux-gnu-objcopy -O binary -j .text -j .dynamic -j .data -j .rela.dyn
            ${elf} ${efi}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/pad-to-edata.sh ${elf} ${efi}
    DEPENDS ${elf} ${CMAKE_SOURCE_DIR}/cmake/pad-to-edata.sh VERBATIM)
  set(${img_NAME}_elf ${elf} PARENT_SCOPE)
  set(${img_NAME}_efi ${efi} PARENT_SCOPE)
endfunction()
