// dfufile: builds DFU container files from binary pieces and prints them.
// See `dfufile --help`.
#include <iostream>
#include <string>
#include <vector>

#include "dfulib/dfufile_command.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return dfulib::RunDfuFileCommand(args, std::cout, std::cerr);
}
