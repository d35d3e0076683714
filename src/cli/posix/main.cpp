/*
 * Passes the arguments and standard streams to RunCli and returns its exit code.
 */
#include <iostream>

#include "cli/commands.h"

int main(int argc, char** argv) { return varlo::cli::RunCli(argc, argv, std::cout, std::cerr); }
