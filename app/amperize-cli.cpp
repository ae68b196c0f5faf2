// amperize-cli: the command-line face of the conversion core.
#include "app/Cli.h"

#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

// Set by SIGINT or SIGTERM; the conversion stops at its next block, leaving
// the file it was on as it was.
volatile std::sig_atomic_t interruptedBy = 0;

extern "C" void onInterrupt(int signal) { interruptedBy = signal; }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    amperize::cli::Console console;
    console.errIsTerminal = isatty(STDERR_FILENO) != 0;
    console.term = environment("TERM");
    console.versionControl = environment("VERSION_CONTROL");
    console.interrupted = &interruptedBy;
    return amperize::cli::run(std::vector<std::string>(argv, argv + argc), console);
}
