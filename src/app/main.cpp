/*
 * Hands the arguments after the program name and both standard streams to Run, and returns its
 * code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kvn::app::Run(args, std::cout, std::cerr);
}
