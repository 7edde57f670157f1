#include "core/imaging/tile/datagram_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"

namespace vorna::imaging::tile {

namespace {

constexpr uint8_t kSyncMarker[4] = {0x00, 0x00, 0xFF, 0xFF};

// "<role>: <operation> - result = <result>"
void logResult(const char* role, const char* operation, int32_t result) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_COMMON, QUIL_EVENT_LEVEL_DEBUG, 0,
                            "%s: %s - result = %d", role, operation, static_cast<int>(result));
}

uint32_t checkedType(uint32_t type, const char* role) {
    if (type <= 1) return type;
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_COMMON, QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_INVALID_ARG,
                            "%s: Creation. Invalid Type: %d setting to default value", role,
                            static_cast<int>(type));
    return 0;
}

constexpr const char* kCompressorRole = "cVORNA_DATAGRAM_COMPRESSOR";
constexpr const char* kDecompressorRole = "cVORNA_DATAGRAM_DECOMPRESSOR";

}  // namespace

// One zlib stream (deflate or inflate) of a type 1 context.
class DatagramStream {
public:
    explicit DatagramStream(bool deflating) : deflating_(deflating) {}
    ~DatagramStream() { end(); }

    int start(int32_t level) {
        level_ = level;
        std::memset(&z_, 0, sizeof z_);
        const int rc = deflating_ ? deflateInit(&z_, level) : inflateInit(&z_);
        started_ = rc == Z_OK;
        return started_ ? QUIL_OK : QUIL_ERR_FAILURE;
    }
    void end() {
        if (!started_) return;
        if (deflating_) {
            deflateEnd(&z_);
        } else {
            inflateEnd(&z_);
        }
        started_ = false;
    }
    int restart() {
        end();
        return start(level_);
    }

    // Deflates with a sync flush; the marker the flush ends with is not part of the output.
    // A datagram that cannot be finished ends the stream: the peer's inflater is still inside
    // it, so a fresh stream would not follow on there. It stays ended until a reset.
    int32_t deflateDatagram(const uint8_t* in, size_t in_size, uint8_t* out, size_t capacity,
                            size_t* out_size) {
        *out_size = 0;
        if (!started_) return QUIL_ERR_NULL_PTR;
        scratch_.resize(capacity + sizeof kSyncMarker);
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(in_size);
        z_.next_out = scratch_.data();
        z_.avail_out = static_cast<uInt>(scratch_.size());
        const int rc = deflate(&z_, Z_SYNC_FLUSH);
        const size_t written = scratch_.size() - z_.avail_out;
        if (rc != Z_OK || z_.avail_in != 0 || z_.avail_out == 0 || written < sizeof kSyncMarker) {
            end();
            return QUIL_ERR_ABORT;
        }
        *out_size = written - sizeof kSyncMarker;
        std::memcpy(out, scratch_.data(), *out_size);
        return QUIL_OK;
    }

    int32_t inflateDatagram(const uint8_t* in, size_t in_size, uint8_t* out, size_t capacity,
                            size_t* out_size) {
        *out_size = 0;
        if (!started_) return QUIL_ERR_NULL_PTR;
        scratch_.assign(in, in + in_size);
        scratch_.insert(scratch_.end(), kSyncMarker, kSyncMarker + sizeof kSyncMarker);
        z_.next_in = scratch_.data();
        z_.avail_in = static_cast<uInt>(scratch_.size());
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(capacity);
        const int rc = inflate(&z_, Z_SYNC_FLUSH);
        *out_size = capacity - z_.avail_out;
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || z_.avail_in != 0) {
            // The rest of the datagram is lost, so the stream no longer follows the peer's:
            // the next datagram would inflate into wrong bytes. It stays ended until a reset.
            end();
            return QUIL_ERR_ABORT;
        }
        return QUIL_OK;
    }

    int32_t transform(const uint8_t* in, size_t in_size, uint8_t* out, size_t capacity,
                      size_t* out_size) {
        return deflating_ ? deflateDatagram(in, in_size, out, capacity, out_size)
                          : inflateDatagram(in, in_size, out, capacity, out_size);
    }

private:
    bool deflating_;
    bool started_ = false;
    int32_t level_ = Z_DEFAULT_COMPRESSION;
    z_stream z_{};
    std::vector<uint8_t> scratch_;
};

namespace {

// Logs a codec's creation; a type 1 codec gets its zlib stream, started at `level`.
std::unique_ptr<DatagramStream> startCodec(uint32_t type, bool deflating, int32_t level,
                                           const char* role, const char* start_operation) {
    mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_COMMON, QUIL_EVENT_LEVEL_DEBUG, 0,
                            "%s: Creation. Type: %d Compression level: %d", role,
                            static_cast<int>(type), static_cast<int>(level));
    logResult(role, "quil_allocate_datagram_compressor_internals", QUIL_OK);
    std::unique_ptr<DatagramStream> stream;
    int32_t result = QUIL_OK;
    if (type == 1) {
        stream = std::make_unique<DatagramStream>(deflating);
        result = stream->start(level);
    }
    logResult(role, start_operation, result);
    return stream;
}

// A type 0 codec copies what fits; a type 1 codec runs its stream. A failure, or no output,
// is logged; the result is the output size reported either way, so what a datagram cut short
// by the capacity already produced is kept.
size_t runCodec(uint32_t type, DatagramStream* stream, const char* role, const char* operation,
                const uint8_t* in, size_t in_size, uint8_t* out, size_t out_capacity) {
    if (in_size == 0) return 0;
    size_t out_size = 0;
    int32_t result = QUIL_OK;
    if (type == 0) {
        out_size = std::min(in_size, out_capacity);
        std::memcpy(out, in, out_size);
        if (out_size < in_size) result = QUIL_ERR_NO_ROOM;
    } else {
        result = stream->transform(in, in_size, out, out_capacity, &out_size);
    }
    if (result != QUIL_OK || out_size == 0) {
        mQUIL_EVENT_LOG_MESSAGE(QUIL_EVENT_CAT_IMG_COMMON, QUIL_EVENT_LEVEL_ERROR, result,
                                "%s: %s error %d, in_size = %d, out_size = %d", role, operation,
                                static_cast<int>(result), static_cast<int>(in_size),
                                static_cast<int>(out_size));
    }
    return out_size;
}

}  // namespace

DatagramCompressor::DatagramCompressor(uint32_t type, const std::string& name, int32_t level)
    : type_(checkedType(type, kCompressorRole)), name_(name) {
    stream_ = startCodec(type_, true, level, kCompressorRole, "quil_start_datagram_compression");
}

DatagramCompressor::~DatagramCompressor() = default;

size_t DatagramCompressor::compress(const uint8_t* in, size_t in_size, uint8_t* out,
                                    size_t out_capacity) {
    return runCodec(type_, stream_.get(), kCompressorRole, "quil_compress_datagram2", in, in_size,
                    out, out_capacity);
}

void DatagramCompressor::reset() {
    const int32_t result = stream_ ? stream_->restart() : QUIL_OK;
    logResult(kCompressorRole, "quil_reset_datagram_compression", result);
}

DatagramDecompressor::DatagramDecompressor(uint32_t type, const std::string& name, int32_t level)
    : type_(checkedType(type, kDecompressorRole)), name_(name) {
    stream_ =
        startCodec(type_, false, level, kDecompressorRole, "quil_start_datagram_decompression");
}

DatagramDecompressor::~DatagramDecompressor() = default;

size_t DatagramDecompressor::decompress(const uint8_t* in, size_t in_size, uint8_t* out,
                                        size_t out_capacity) {
    return runCodec(type_, stream_.get(), kDecompressorRole, "quil_decompress_datagram2", in,
                    in_size, out, out_capacity);
}

void DatagramDecompressor::reset() {
    const int32_t result = stream_ ? stream_->restart() : QUIL_OK;
    logResult(kDecompressorRole, "quil_reset_datagram_decompression", result);
}

}  // namespace vorna::imaging::tile
