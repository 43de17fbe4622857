// The compiler may turn copies and fills into calls of these, even in a freestanding
// program (built with -fno-tree-loop-distribute-patterns, so that these loops do not
// become calls of themselves).
#include <stddef.h>

extern "C" void* memcpy(void* dest, void const* src, size_t n)
{
  auto* d = static_cast<unsigned char*>(dest);
  auto const* s = static_cast<unsigned char const*>(src);
  while (n--)
    *d++ = *s++;
  return dest;
}

extern "C" void* memset(void* dest, int c, size_t n)
{
  auto* d = static_cast<unsigned char*>(dest);
  while (n--)
    *d++ = static_cast<unsigned char>(c);
  return dest;
}
