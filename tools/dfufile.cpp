// dfufile: builds DFU container files from binary pieces and prints them.
// See `dfufile --help`.
#include <iostream>
#include <string>
#include <vector>

#include "dfulib/dfufile_command.h"
#include "kvx_version.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
        std::cout << "dfufile " << kvx::kVersion << "\n";
        return 0;
    }
    return dfulib::RunDfuFileCommand(args, std::cout, std::cerr);
}
