#include "broker/transport/compressed_text.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace broker_link {
namespace {

// zlib counts one call's input and output in `uInt`; longer inputs go in pieces.
constexpr size_t kMaxPiece = std::numeric_limits<uInt>::max();
constexpr size_t kOutputStep = 16 * 1024;

class Inflater {
public:
    Inflater() { ok_ = inflateInit(&stream_) == Z_OK; }  // window bits 15: zlib header only
    ~Inflater() {
        if (ok_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // True once the stream ended with a matching check value; `out` then holds its text.
    bool inflate_all(const uint8_t* data, size_t size, size_t max_text, std::string& out) {
        if (!ok_) return false;
        size_t consumed = 0;
        for (;;) {
            if (stream_.avail_in == 0 && consumed < size) {
                const size_t piece = std::min(size - consumed, kMaxPiece);
                stream_.next_in = const_cast<Bytef*>(data + consumed);
                stream_.avail_in = static_cast<uInt>(piece);
                consumed += piece;
            }
            const size_t before = out.size();
            // One byte past the bound is room enough to see that the text passes it.
            const size_t room = max_text - before;
            const size_t step = room < kOutputStep ? room + 1 : kOutputStep;
            out.resize(before + step);
            stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            stream_.avail_out = static_cast<uInt>(step);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            out.resize(out.size() - stream_.avail_out);
            if (out.size() > max_text) return false;
            if (status == Z_STREAM_END) return true;
            if (status == Z_OK) continue;
            // Z_BUF_ERROR: no progress possible; with all input given, the stream is cut short.
            if (status == Z_BUF_ERROR && stream_.avail_in == 0 && consumed < size) continue;
            return false;  // a bad header, damaged data, a wrong check value, a dictionary
        }
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

}  // namespace

std::vector<uint8_t> compress_string(const std::string& text) {
    if (text.empty() || text.size() > std::numeric_limits<uint32_t>::max()) {
        return {};
    }
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> compressed(length);
    if (compress2(compressed.data(), &length, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    compressed.resize(length);  // shrinks in place: the worst-case capacity stays
    return compressed;
}

std::string decompress_to_string(const std::vector<uint8_t>& compressed, size_t max_text) {
    if (compressed.empty()) {
        return {};
    }
    std::string text;
    Inflater inflater;
    if (!inflater.inflate_all(compressed.data(), compressed.size(), max_text, text)) {
        return {};
    }
    return text;
}

}  // namespace broker_link
