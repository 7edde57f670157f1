#pragma once
// Text that links, files and peers gave, on its way to the user's terminal.

#include <string>
#include <string_view>

namespace vorna::app {

// The text with each control character other than a line feed or a tab written as "\xNN", so
// that an escape sequence in it is shown rather than obeyed by the terminal. Printable text,
// UTF-8 included, is kept as it is.
std::string terminalText(std::string_view text);

}  // namespace vorna::app
