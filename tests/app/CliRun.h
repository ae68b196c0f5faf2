// Running amperize-cli from a test as a shell would.
#pragma once

#include "../TestSupport.h"

#include <sys/wait.h>

namespace testing_support {

struct Run {
    int code = -1;  // exit status, or 128 + signal
    std::string out, err;
};

inline std::string quote(const std::string& arg) {
    std::string q = "'";
    for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs amperize-cli with the given arguments in folder, feeding input on
// stdin; prefix goes before the command in the shell (ulimit, trap ...).
inline Run cli(const fs::path& folder, const std::vector<std::string>& args, const std::string& input = "",
               const std::string& prefix = "") {
    const fs::path io = fs::temp_directory_path() / ("amperize-cli-io-" + std::to_string(getpid()));
    fs::create_directories(io);
    writeFile(io / "in", input);
    std::string command = "cd " + quote(folder.string()) + " && " + prefix + quote(AMPERIZE_CLI);
    for (const auto& a : args) {
        command += ' ';
        command += quote(a);
    }
    command +=
        " <" + quote((io / "in").string()) + " >" + quote((io / "out").string()) + " 2>" + quote((io / "err").string());
    const int status = std::system(command.c_str());
    Run run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(io / "out"), readFile(io / "err")};
    fs::remove_all(io);
    return run;
}

}  // namespace testing_support
