// zophttp: a command-line HTTP client in the manner of curl, and a host of
// the library like any other (linked against the shared library, using only
// the public header). The options are parsed in Options.cpp (the files
// they name read in Inputs.cpp), the URLs' patterns expanded in Glob.cpp,
// carried out in Transfer.cpp; answers are written as they arrive
// (Stream.cpp), downloads into files wait in the host's message loop
// (Download.cpp).
//
//   zophttp [options] URL...
//
// Bodies go to standard output byte for byte; messages go to standard error;
// the exit code follows curl's numbering (zophttp --help lists it).
#include <cstdio>
#include <string>
#include <vector>

#include "Files.h"
#include "Glob.h"
#include "Inputs.h"
#include "Options.h"
#include "Transfer.h"
#include "zophttp.h"

int main(int argc, char** argv) {
    cli::SetBinaryStdio();
    // A reader that goes away makes the next write fail: exit 23, as curl.
    cli::IgnoreBrokenPipe();
    // The arguments in UTF-8, as the library takes paths and URLs.
    std::vector<std::string> arguments = cli::CommandLine(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);

    cli::Options options;
    std::string error;
    if (!cli::ParseOptions(static_cast<int>(arguments.size()), pointers.data(), options, error)) {
        std::fprintf(stderr, "zophttp: %s\nzophttp: try 'zophttp --help' for the options\n", error.c_str());
        return cli::ExitInit;
    }
    if (options.help) {
        std::fputs(cli::HelpText(), stdout);
        return std::fflush(stdout) == 0 ? cli::ExitOk : cli::ExitWriteError;
    }
    if (options.version) {
        std::printf("zophttp %s\n", zopHttpVersion());
        return std::fflush(stdout) == 0 ? cli::ExitOk : cli::ExitWriteError;
    }

    cli::ReadInputs(options);
    zopHttpStartup();
    int code = cli::ApplySettings(options);
    cli::Targets targets(options);
    if (code == cli::ExitOk && options.parallel) {
        code = cli::RunParallel(options, targets);
    } else if (code == cli::ExitOk) {
        // As curl: the exit code is the last transfer's (or that of a URL
        // pattern that ended them).
        cli::Target target;
        while (targets.Next(target)) code = cli::RunTransfer(options, target);
        if (targets.Code() != cli::ExitOk) code = targets.Code();
    }
    cli::EndSettings();
    zopHttpShutdown();
    return code;
}
