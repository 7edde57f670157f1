#pragma once
// Crash reports, the path of the running log file and the program's version texts.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes a short report - signal,
// fault address, thread, version and a backtrace - into the default log folder
// "<local application data>/Quillmar/VornaClient/logs/", named
// "vorna_client_YYYY_MM_DDTHH_mm_SSZ.dmp" after the UTC time of the crash (a link of that name
// is replaced, never written through; a report another process is still writing is left
// whole, and this crash then gets none); the signal's default action (core file, process end)
// follows. The folder is not created: the event log makes it when it starts, so a crash
// before that leaves no report.

#include <ctime>
#include <optional>
#include <string>

namespace vorna::app {

// Installs the handler for the fatal signals; calling it again changes nothing. The folder is
// taken from XDG_DATA_HOME (else ~/.local/share, the home folder from HOME or else the user
// database) at the first call.
void installCrashReportHandler();

// "vorna_client_2025_03_14T10_22_05Z.dmp" for that UTC time.
std::string crashReportFileName(std::time_t utc);
// The folder the reports go to (ending in '/'); none without a home folder.
std::optional<std::string> crashReportFolder();

// The full path of the running event log's file; empty before the log has started.
std::string logFilePath();

// The product version ("25.03.0"-like) and the build tag.
std::string productVersionText();
std::string internalVersionText();

}  // namespace vorna::app
