#include <locale.h>

#include <iostream>

#include "bootimage.h"

int main(int argc, char** argv)
{
  // Names and command lines are shown as text where the terminal takes UTF-8.
  setlocale(LC_CTYPE, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  return Bootimage::run(args, std::cout, std::cerr);
}
