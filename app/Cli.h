// amperize-cli's logic, apart from its main: the options, the files they name,
// and converting, checking, showing differences, restoring and filtering them.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace amperize::cli {

// Where the command reads and writes, and what it knows of its surroundings.
struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;  // diff writes to its descriptor: a real file, not a memory stream
    std::FILE* err = stderr;
    bool errIsTerminal = false;                               // a progress line may be drawn there
    std::string term;                                         // TERM ("dumb" draws no progress line)
    std::string versionControl;                               // VERSION_CONTROL, as GNU tools read it
    const volatile std::sig_atomic_t* interrupted = nullptr;  // set to a signal's number to stop
};

// Runs amperize-cli with these arguments (the program's name first) and
// returns its exit status: 0 done, 1 some file failed (or, with --check and
// --diff, would change), 2 a usage error or a file that could not be read,
// 128 + the signal when interrupted.
int run(const std::vector<std::string>& args, const Console& console);

}  // namespace amperize::cli
