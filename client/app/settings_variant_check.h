#pragma once
// Finds the lines of an INI file whose value holds a "@Variant(...)" or "@DateTime(...)" blob
// that the settings library cannot read safely (a container count larger than the blob could hold
// makes it reserve that many elements and fail; a widget-module type stops a process without a GUI
// application), and takes them out of the file before it is opened.

#include <QString>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/settings_lock_cleanup.h"
#include "client/app/settings_log.h"

namespace vorna::app {

struct UnreadableVariantLine {
    int line = 0;      // 1-based number of the line where the entry starts
    size_t begin = 0;  // the entry's bytes in the text, with its line break
    size_t end = 0;
    std::string key;  // the key as written, never the value
};

// The bytes that follow "@Variant(" (its closing parenthesis included, as the library reads
// them): true when they hold a stored variant of a type the walker knows, every length and
// count within them.
bool isReadableVariantBlob(std::string_view blob);
// The same for the bytes that follow "@DateTime(": the library reads them as a stored variant
// of any type, in its later stream format.
bool isReadableDateTimeBlob(std::string_view blob);

// Every entry of `text` with an unreadable variant in its value, in line order.
std::vector<UnreadableVariantLine> findUnreadableVariantLines(std::string_view text);

// Removes those entries from the file at `path` under the library's lock file (taken through
// `tryLock`; empty: waited for up to five seconds), written beside and renamed over it, each
// logged by key and line number. A file without one is not touched. False when such entries
// stay in the file (its lock cannot be taken or it cannot be written, as in a folder the
// process may not write): the library must not read it then.
bool dropUnreadableVariantLines(const QString& path, const SettingsLogSink& log,
                                const SettingsLockTry& tryLock = {});

// Writes the file at `from` to `to` without those entries, for a file that cannot be repaired in
// place. A missing file is not copied; false when the copy cannot be written.
bool copyWithoutUnreadableVariantLines(const QString& from, const QString& to);

}  // namespace vorna::app
