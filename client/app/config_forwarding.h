#pragma once
// "vorna_client_cli config ...": runs the settings tool solvane_client_config from the
// program's folder with the remaining arguments and hands back its exit code.

#include <QString>
#include <QStringList>
#include <chrono>
#include <iosfwd>
#include <string>

namespace vorna::app {

inline constexpr std::chrono::milliseconds kConfigToolTimeLimit{30000};
inline constexpr char kConfigToolName[] = "solvane_client_config";

// True when the list has an element at `index` that equals `text`.
bool argumentEquals(const QStringList& arguments, int index, const QString& text);

// The exit code of the settings tool when it refuses its arguments.
inline constexpr int kConfigToolRefusedExitCode = 1;

// The tool refuses an argument that is not UTF-8 text, but starting it as a process re-encodes
// the arguments and would hand it replacement characters instead, which it would store. So the
// arguments after "config" are checked here first: the tool's message for the first one that is
// not UTF-8 (numbered as the tool numbers it), or an empty text when all are.
std::string nonUtf8ConfigArgument(int argc, const char* const* argv);

// The exit code when the settings tool cannot be started at all.
inline constexpr int kConfigToolNotStartedExitCode = -1;

// Runs `program` with the arguments after the first two (program path and "config"), its
// input, output and errors passed through to ours, and returns its exit code, or 128 + the signal
// when it crashed. A tool that cannot be started gives kConfigToolNotStartedExitCode; one still
// running after `limit` is stopped and gives 128 + SIGKILL. Either is named on `err`. The tool
// gets the client's signal mask and ignored signals, as exec alone would hand them on.
int forwardConfigCommand(const QString& program, const QStringList& arguments, std::ostream& err,
                         std::chrono::milliseconds limit = kConfigToolTimeLimit);

// The settings tool beside the running program.
QString configToolPath();

}  // namespace vorna::app
