// The whole text of a file the broker library keeps or is pointed at (a store, a cache, a
// certificate file), read through a close-on-exec descriptor: a program another thread starts
// meanwhile does not inherit it.
#pragma once

#include <string>

namespace vorna::broker {

enum class FileTextResult {
    Read,
    NotOpened,   // missing, not readable, or no regular file (a folder, a device, a named pipe)
    ReadFailed,  // `text` holds what came before the failed read
};

// Appends the whole of the regular file at `path` to `text`. A named pipe is turned away at once,
// not waited on.
FileTextResult read_regular_file_text(const std::string& path, std::string& text);

}  // namespace vorna::broker
