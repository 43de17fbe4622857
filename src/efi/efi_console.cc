/*
 * Console input and output go through the firmware's simple text protocols. A key fetched while
 * polling waits in `pending` until read_char takes it.
 */
#include "efi/efi_console.h"

#include "efi/efi_env.h"
#include "libc/loader_state.h"

Efi_console efi_console;
LOADER_STATE(efi_console);

int Efi_console::char_ready()
{
  for (;;) {
    if (pending != 0)
      return 1;
    SIMPLE_INPUT_INTERFACE* in = efi_env.system_table->ConIn;
    EFI_INPUT_KEY key;
    if (EFI_ERROR(in->ReadKeyStroke(in, &key))) {
      pending = 0;
      return 0;
    }
    // A key without a character, such as an arrow key, stores 0, so the loop goes on to the next
    // keystroke.
    pending = key.UnicodeChar;
  }
}

int Efi_console::read_char(bool blocking)
{
  for (;;) {
    if (char_ready()) {
      int c = pending;
      pending = 0;
      return c;
    }
    if (!blocking)
      return -1;
  }
}

int Efi_console::write(char const* bytes, uint64_t count, bool)
{
  SIMPLE_TEXT_OUTPUT_INTERFACE* out = efi_env.system_table->ConOut;
  for (uint64_t i = 0; i < count; ++i) {
    CHAR16 text[2] = {static_cast<CHAR16>(static_cast<unsigned char>(bytes[i])), 0};
    out->OutputString(out, text);
  }
  return static_cast<int>(count);
}
