// MD5 message digest, shared by the image tool (which writes module digests) and the demo
// kernel (which recomputes them). Freestanding: no heap and no C library, so the same source
// builds for the host and for a bare AArch64 program.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct Md5_context {
  uint32_t state[4];
  uint64_t length;         // bytes fed so far
  unsigned char block[64]; // partial block waiting for more input
};

void md5_init(Md5_context* ctx);
void md5_update(Md5_context* ctx, void const* data, size_t size);
void md5_final(Md5_context* ctx, unsigned char digest[16]);

void md5_digest(void const* data, size_t size, unsigned char digest[16]);

// Lowercase hexadecimal, 32 digits and a NUL: the form the module table stores.
void md5_hex(unsigned char const digest[16], char out[33]);
