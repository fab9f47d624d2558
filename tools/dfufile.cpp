// dfufile: builds DFU container files from binary pieces and prints them.
// See `dfufile --help`.
#include <iostream>
#include <string>
#include <vector>

#include "dfulib/dfufile_command.h"
#include "kvx_version.h"
#include "platform/program_edge.h"

int main(int argc, char** argv) {
    platform::UseStandardStreamsAsBytes();
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
        std::cout << "dfufile " << kvx::kVersion << "\n";
        return 0;
    }
    return dfulib::RunDfuFileCommand(args, std::cout, std::cerr);
}
