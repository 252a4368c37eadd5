#pragma once
// Running another program, and the small text helpers for reading what it
// printed.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct CommandResult {
    std::string out, err;
    int exit_code = -1;  // -1 when it crashed
};
using CommandRunner = std::function<std::optional<CommandResult>(const std::string& program,
                                                                 const std::vector<std::string>& args, int timeout_ms)>;

// Runs a command with its arguments, bounded by timeout_ms; nothing when it
// could not start or did not finish in time (it is then killed).
std::optional<CommandResult> run_command(const std::string& program, const std::vector<std::string>& args,
                                         int timeout_ms);

// Without leading and trailing white space.
std::string trim(const std::string& s);
// The lines of a text, without their line ends ("\n" or "\r\n").
std::vector<std::string> lines_of(const std::string& text);

}  // namespace tarn
