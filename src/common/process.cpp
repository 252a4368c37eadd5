#include "common/process.h"

#include <QProcess>
#include <QStringList>

#include <sstream>

namespace tarn {

std::optional<CommandResult> run_command(const std::string& program, const std::vector<std::string>& args,
                                         int timeout_ms) {
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    QProcess process;
    process.start(QString::fromStdString(program), list);
    if (!process.waitForStarted(timeout_ms)) return std::nullopt;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    return CommandResult{process.readAllStandardOutput().toStdString(), process.readAllStandardError().toStdString(),
                         process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1};
}

std::string trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(begin, end - begin + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tarn
