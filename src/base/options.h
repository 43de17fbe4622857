#pragma once
#include <stdint.h>

// Where an option counts in a command line. The kernel reads its options anywhere, even
// inside a word; the loader only at the line's start or behind white space.
enum class Option_match { Anywhere, Word_start };

// Pointer to the first occurrence of `option` in `cmdline` that `match` accepts, or null.
char const* find_option(char const* cmdline, char const* option, Option_match match);

// Pointer behind the first occurrence of `option` in `cmdline` that `match` accepts (its
// value), or null.
char const* option_value(char const* cmdline, char const* option, Option_match match);

// Reads a number (base 0) with an optional k/K, M or G suffix. False when the conversion
// gave all ones.
bool parse_size(char const* text, unsigned long long* value, char const** end);

// Reads one "-mem=" definition, SIZE@OFFSET, from `text` (the option's value): false when
// it is malformed or of size 0. `end` is left behind the offset.
bool parse_ram_definition(char const* text, unsigned long long* size, unsigned long long* offset,
                          char const** end);

// The value of the next "-mem=" definition behind `text`, or null.
char const* next_ram_definition(char const* text);

// "-modaddr": where the modules go, relative to the RAM base.
struct Modaddr_option {
  bool given = false;
  // False for "-modaddr" at the end of the line, which is ignored.
  bool has_value = false;
  uint64_t offset = 0;
};

// "-presetmem=": the byte free RAM is filled with before the kernel starts.
struct Preset_option {
  bool on = false;
  uint8_t byte = 0;
};

// The loader's own options, read once at the start of the boot; what they ask for is
// done, and warned about, by the boot phase they concern.
struct Loader_options {
  bool noserial = false;
  bool wait = false;
  // "-maxmem=" in bytes; all ones without it.
  unsigned long long ram_size_limit = ~0ull;
  // The value of the first "-mem=" definition, or null; next_ram_definition walks the
  // others, of which there may be any number.
  char const* ram_definitions = nullptr;
  Modaddr_option modaddr;
  Preset_option preset;
};

Loader_options read_loader_options(char const* cmdline);

// Prints the last 56 characters of the first blank-separated word, or `label` for null.
void print_short_cmdline(char const* cmdline, char const* label);
