#include "md5/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

std::string hex_of(void const* data, size_t size)
{
  unsigned char digest[16];
  md5_digest(data, size, digest);
  char hex[33];
  md5_hex(digest, hex);
  return hex;
}

// Reproducible pseudo-random bytes (xorshift32); the expected digests below were computed from
// the same sequence with an independent MD5 implementation.
std::vector<unsigned char> pseudo_random_bytes(uint32_t seed, size_t size)
{
  std::vector<unsigned char> out(size);
  uint32_t x = seed;
  for (auto& byte : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<unsigned char>(x);
  }
  return out;
}

TEST(Md5, MatchesTheReferenceVectors)
{
  struct Case {
    char const* message;
    char const* digest;
  };
  Case const cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(hex_of(c.message, std::string(c.message).size()), c.digest)
        << '"' << c.message << '"';
}

// Lengths around the 56-byte padding limit and the 64-byte block, where the length field either
// fits into the last block or needs one more, and a buffer of more than a MiB.
struct Random_case {
  uint32_t seed;
  size_t size;
  char const* digest;
};
Random_case const random_cases[] = {
    {1, 55, "f929d893994969689395ce1eb217fd9e"},
    {2, 56, "aca68af88b042a1adc8c3bd4778f6996"},
    {3, 63, "4ed463fc8a1a33f1695b678abc3e57a6"},
    {4, 64, "00231b6465252ef1b6d533b28ffdf379"},
    {5, 65, "b2db44df3e00028c2d1f69eb66744124"},
    {6, 119, "56070a6e58f755ae97742ad0d5d2e8af"},
    {7, 120, "ef94eebdd238e31ac47427d8f8870381"},
    {8, 1000, "fb35b660a1c0053df376c013c674f950"},
    {9, (1u << 20) + 3, "b9db932a98f5c41361358eea6d93f6ce"},
};

TEST(Md5, MatchesAnIndependentImplementationOnBinaryData)
{
  for (auto const& c : random_cases) {
    auto const data = pseudo_random_bytes(c.seed, c.size);
    EXPECT_EQ(hex_of(data.data(), data.size()), c.digest) << "size " << c.size;
  }
}

// Feeding in uneven pieces crosses block boundaries at every offset, in the middle of a piece
// and right at its end, and must give the digest of the whole.
TEST(Md5, IncrementalUpdatesInUnevenPiecesGiveTheSameDigest)
{
  size_t const pieces[] = {1, 7, 64, 0, 3, 128, 63, 65, 200};
  for (auto const& c : random_cases) {
    auto const data = pseudo_random_bytes(c.seed, c.size);
    Md5_context ctx;
    md5_init(&ctx);
    size_t done = 0;
    for (size_t i = 0; done < data.size(); ++i) {
      size_t const want = pieces[i % (sizeof pieces / sizeof pieces[0])];
      size_t const take = std::min(want, data.size() - done);
      md5_update(&ctx, data.data() + done, take);
      done += take;
    }
    unsigned char digest[16];
    md5_final(&ctx, digest);
    char hex[33];
    md5_hex(digest, hex);
    EXPECT_STREQ(hex, c.digest) << "size " << c.size;
  }
}

TEST(Md5, HexIsLowercaseAndTerminated)
{
  unsigned char const digest[16] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                    0x10, 0x9a, 0x0f, 0xf0, 0x55, 0xaa, 0x3c, 0xc3};
  char out[34];
  out[33] = 'X';
  md5_hex(digest, out);
  EXPECT_STREQ(out, "00017f80abcdefff109a0ff055aa3cc3");
  EXPECT_EQ(out[33], 'X');
}

} // namespace
