// Texts in the zlib format (a zlib header, deflate data and the Adler-32 check value) and
// back. The region table's cache file keeps its XML text this way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace broker_link {

// The one zlib stream of `text` at the default compression level. Empty for an empty text,
// for a text of 4 GiB or more (the stream's users count it in 32 bits), and when the
// compressor fails.
std::vector<uint8_t> compress_string(const std::string& text);

// The text of the one complete zlib stream at the start of `compressed`; bytes after the
// stream's end are ignored. Empty when the input is empty or is no complete, valid zlib
// stream (a gzip stream, a cut-short stream, a wrong check value, a preset dictionary).
// `max_text` bounds the text: a stream that inflates to more is refused (empty) as soon as
// its text passes that size, without inflating the rest.
std::string decompress_to_string(const std::vector<uint8_t>& compressed,
                                 size_t max_text = SIZE_MAX);

}  // namespace broker_link
