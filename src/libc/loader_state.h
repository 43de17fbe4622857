#pragma once
#include <stddef.h>

// A global that a boot writes. Each one is registered beside its definition, so that a
// process that boots many times (the host's tests and fuzzers) can put all of them back
// to the values the image starts with. On the board every boot starts from a freshly
// loaded image: the images discard the records.
struct Loader_state_record {
  void* address;
  size_t size;
};

#define LOADER_STATE(variable)                                                                     \
  [[gnu::used,                                                                                     \
    gnu::section("loader_state")]] static Loader_state_record const loader_state_##variable = {    \
      &(variable), sizeof(variable)}
