#pragma once
// Hides secrets given on the command line (passwords, the broker's session cookie, the session
// tag) from the process's argument list (what ps and /proc/<pid>/cmdline show), in place, as
// soon as the arguments have been copied; the launcher's log line of the arguments uses it too.

namespace vorna::args {

// For each argument after the program path: "-p", "--password", "--sessionid", "--session-id"
// or "--connect-tag", alone or with one blank after it, masks the whole of its value: the next
// argument the parser reads, past the platform arguments and connection links it drops first;
// "--<name>=<text>" and "--<name> <text>" (one argument) mask the text; "-p<text>" (the short
// option with its value attached) masks the text. Long names are matched in any letter case.
// A connection link ("quillmar-vorna://", "vorna://", "file:vorna://", letter case ignored) with
// user information ("user:password@host") has its password masked; the program never uses it.
// A connect-form link ("vorna://", "file:vorna://") also has every query value masked, its
// query read once percent-decoded as the client reads it ("%3F" is a '?'): its token carries
// the broker's session cookie, an OpenID Connect redirect its authorization code.
// Every secret character becomes '*'; other options, "--port" and "--log-prefix" among them, are
// left alone, and so is a process serial number ("-psn_0_<number>").
void maskSecretArguments(int argc, char** argv);

}  // namespace vorna::args
