/*
 * Computes MD5 over data given in one call or in pieces, and formats digests as hex. A context
 * goes through md5_init, any number of md5_update calls and one md5_final. Whole 64-byte blocks
 * are mixed into the state as they fill up, and the remainder waits in the context's block. The
 * total length modulo 64 tells how much of that block is in use, so no separate fill count is
 * kept.
 */
#include "md5.h"

namespace
{

constexpr uint32_t round_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr unsigned char shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must lie between 1 and 31, as a shift by 32 would be undefined; the table holds 4 to 23.
uint32_t rotate_left(uint32_t x, unsigned n)
{
  return (x << n) | (x >> (32 - n));
}

// Assembled byte by byte, so neither the input's alignment nor the host's byte order matters.
uint32_t load_le32(unsigned char const* p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(unsigned char* p, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    p[i] = (unsigned char)(v >> (8 * i));
}

// Each round with its mixing function and its four shifts known at compile time: nearly
// twice as fast as one loop that chooses them at run time, and small enough for the demo
// kernel.
template <int Round> uint32_t mix(uint32_t b, uint32_t c, uint32_t d)
{
  if constexpr (Round == 0)
    return d ^ (b & (c ^ d)); // (b & c) | (~b & d)
  else if constexpr (Round == 1)
    return c ^ (d & (b ^ c)); // (d & b) | (~d & c)
  else if constexpr (Round == 2)
    return b ^ c ^ d;
  else
    return c ^ (b | ~d);
}

// i is the step number over all four rounds, 0 to 63. In round 1, step 17 reads word (5 * 17 + 1)
// % 16 = 6.
template <int Round> unsigned message_index(unsigned i)
{
  constexpr unsigned multiplier[] = {1, 5, 3, 7}, offset[] = {0, 1, 5, 0};
  return (multiplier[Round] * i + offset[Round]) % 16;
}

template <int Round, int Position>
void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t const m[16], unsigned i)
{
  // The shifts repeat every four steps within a round, so Position alone picks one from the
  // round's first four entries.
  a = b + rotate_left(a + mix<Round>(b, c, d) + round_constants[i] + m[message_index<Round>(i)],
                      shifts[Round * 16 + Position]);
}

template <int Round>
void round_of(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t const m[16])
{
  // The variables swap roles instead of moving their values; after four steps each is back in its
  // own place, which is why i advances by 4.
  for (unsigned i = Round * 16; i < Round * 16 + 16; i += 4) {
    step<Round, 0>(a, b, c, d, m, i);
    step<Round, 1>(d, a, b, c, m, i + 1);
    step<Round, 2>(c, d, a, b, m, i + 2);
    step<Round, 3>(b, c, d, a, m, i + 3);
  }
}

void transform(uint32_t state[4], unsigned char const block[64])
{
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  round_of<0>(a, b, c, d, m);
  round_of<1>(a, b, c, d, m);
  round_of<2>(a, b, c, d, m);
  round_of<3>(a, b, c, d, m);
  // The block's result is added to the previous state, which chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

} // namespace

void md5_init(Md5_context* ctx)
{
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  // A zero length also marks the block as empty, so its bytes need no clearing.
  ctx->length = 0;
}

void md5_update(Md5_context* ctx, void const* data, size_t size)
{
  auto const* in = static_cast<unsigned char const*>(data);
  // Taken before the length grows, as it must describe the bytes left by earlier calls.
  size_t used = ctx->length % 64;
  ctx->length += size;

  while (size > 0) {
    // Whole blocks are hashed straight from the input, but only with nothing buffered, or bytes
    // would be mixed out of order.
    if (used == 0 && size >= 64) {
      transform(ctx->state, in);
      in += 64;
      size -= 64;
      continue;
    }
    // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 start the next
    // one.
    size_t const take = size < 64 - used ? size : 64 - used;
    for (size_t i = 0; i < take; ++i)
      ctx->block[used + i] = in[i];
    in += take;
    size -= take;
    used += take;
    // A full block is hashed at once, so md5_final finds room for at least one padding byte.
    if (used == 64) {
      transform(ctx->state, ctx->block);
      used = 0;
    }
  }
}

void md5_final(Md5_context* ctx, unsigned char digest[16])
{
  // Padding goes directly into the block and not through md5_update, so the length covers the
  // message alone.
  uint64_t const bit_length = ctx->length * 8;
  size_t used = ctx->length % 64;

  ctx->block[used++] = 0x80;
  // The last 8 bytes are reserved for the bit length. A 55-byte message reaches 56 here and fits
  // in one block; a 56-byte one reaches 57 and needs a second.
  if (used > 56) {
    while (used < 64)
      ctx->block[used++] = 0;
    transform(ctx->state, ctx->block);
    used = 0;
  }
  while (used < 56)
    ctx->block[used++] = 0;
  // The bit length is stored low byte first, like the message words.
  for (int i = 0; i < 8; ++i)
    ctx->block[56 + i] = (unsigned char)(bit_length >> (8 * i));
  transform(ctx->state, ctx->block);

  for (int i = 0; i < 4; ++i)
    store_le32(digest + 4 * i, ctx->state[i]);
}

void md5_digest(void const* data, size_t size, unsigned char digest[16])
{
  Md5_context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, size);
  md5_final(&ctx, digest);
}

// Writes 32 lowercase digits, high half of each byte first, and the closing NUL; 0xa5 becomes
// "a5".
void md5_hex(unsigned char const digest[16], char out[33])
{
  static char const digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xf];
  }
  out[32] = '\0';
}
