#pragma once
// Hides passwords given on the command line from the process's argument list (what ps and
// /proc/<pid>/cmdline show), in place, as soon as the arguments have been copied.

namespace vorna::args {

// For each argument after the program path: "-p" or "--password", alone or with one blank
// after it, masks the whole next argument; "--password=<text>" and "--password <text>" (one
// argument) mask the text; "-p<text>" (the short option with its value attached) masks the text.
// The long name is matched in any letter case.
// A connection link ("quillmar-vorna://", "vorna://", "file:vorna://", letter case ignored) with
// user information ("user:password@host") has its password masked; the program never uses it.
// Every password character becomes '*'; other options, "--port" and "--log-prefix" among them, are
// left alone.
void maskPasswordArguments(int argc, char** argv);

}  // namespace vorna::args
