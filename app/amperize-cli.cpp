// amperize-cli: the command-line face of the conversion core.
#include "app/Cli.h"
#include "core/FileIo.h"

#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

// Set by SIGINT or SIGTERM (on Windows by Ctrl+C, Ctrl+Break or a closed
// console); the conversion stops at its next block, leaving the file it was
// on as it was.
volatile std::sig_atomic_t interruptedBy = 0;

extern "C" void onInterrupt(int signal) { interruptedBy = signal; }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

#ifdef _WIN32
HANDLE finished = nullptr;  // set when main is done, so a closing console waits for it

BOOL WINAPI onConsoleEvent(DWORD event) {
    interruptedBy = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    // The process ends when this returns from a close, logoff or shutdown:
    // first let the run leave the file it is on as it was.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(finished, 4000);
    return TRUE;
}

// The arguments as the user typed them, in UTF-8 whatever the code page.
std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(amperize::displayPath(wide[i]));
    ::LocalFree(wide);
    return args;
}

// A console shows the progress line only if it understands its escape codes.
bool progressConsole() {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!::_isatty(::_fileno(stderr)) || !::GetConsoleMode(err, &mode)) return false;
    return ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc, (void)argv;
    finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    // Bytes in and out as they are: no CR added before LF, no stop at Ctrl+Z.
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    amperize::cli::Console console;
    console.errIsTerminal = progressConsole();
    const std::vector<std::string> args = arguments();
#else
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    amperize::cli::Console console;
    console.errIsTerminal = isatty(STDERR_FILENO) != 0;
    const std::vector<std::string> args(argv, argv + argc);
#endif
    console.term = environment("TERM");
    console.versionControl = environment("VERSION_CONTROL");
    console.interrupted = &interruptedBy;
    const int status = amperize::cli::run(args, console);
#ifdef _WIN32
    std::fflush(stdout);
    ::SetEvent(finished);
#endif
    return status;
}
