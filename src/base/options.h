#pragma once
#include <stdint.h>

// Pointer to the first accepted occurrence of `option` in `cmdline` (at the start or
// behind white space), or null.
char const* find_option(char const* cmdline, char const* option);

// Pointer behind the first accepted occurrence of `option` in `cmdline` (its value), or
// null.
char const* option_value(char const* cmdline, char const* option);

// Reads a number (base 0) with an optional k/K, M or G suffix. Returns true on failure,
// that is when the conversion gave all ones.
bool parse_size(char const* text, unsigned long long* value, char const** end);

// Reads one "-mem=" definition, SIZE@OFFSET, from `text` (the option's value): false when
// it is malformed or of size 0. `end` is left behind the offset.
bool parse_ram_definition(char const* text, unsigned long long* size, unsigned long long* offset,
                          char const** end);

// Prints the last 56 characters of the first blank-separated word, or `label` for null.
void print_short_cmdline(char const* cmdline, char const* label);
