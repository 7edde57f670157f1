#pragma once
// Runs the client program with the launcher's arguments and hands back its exit code.

#include <QString>
#include <QStringList>

namespace vorna::launcher {

inline constexpr char kClientProgramName[] = "vorna_client_cli";
// Exit code when the client program cannot be started at all.
inline constexpr int kStartFailedExitCode = -1;

// "<folder of this program>/vorna_client_cli"; needs the application object.
QString clientProgramPath();

// Starts `program` with `arguments`, its standard channels joined to ours, and waits until it
// ends. Returns its exit code, 128 + signal when it crashed, or
// kStartFailedExitCode at once when it could not be started. A client ended by the very
// ending signal the launcher was sent ends the launcher by it too: that call does not return.
int runClientProgram(const QString& program, const QStringList& arguments);

// The program: argv[1..] go to the client program next to this one, byte for byte.
int launcherMain(int argc, char** argv);

}  // namespace vorna::launcher
