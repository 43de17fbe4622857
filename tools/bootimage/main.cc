/*
 * Passes the arguments after the program name to Bootimage::run and returns its result.
 */
#include <iostream>

#include "bootimage.h"

int main(int argc, char** argv)
{
  std::vector<std::string> args(argv + 1, argv + argc);
  return Bootimage::run(args, std::cout, std::cerr);
}
