// Datagram compression of the image channel: type 0 passes datagrams through, type 1 is one
// zlib stream that each datagram continues, ended by a sync flush whose four marker bytes
// (00 00 FF FF) are not sent; the decompressor puts them back before inflating. Each band
// owns one decompressor for its raster data; reset() restarts the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vorna::imaging::tile {

class DatagramStream;

class DatagramCompressor {
public:
    DatagramCompressor(uint32_t type, const std::string& name, int32_t level);
    ~DatagramCompressor();
    DatagramCompressor(const DatagramCompressor&) = delete;
    DatagramCompressor& operator=(const DatagramCompressor&) = delete;

    // The output size reported, also on a failure (logged): what a plain copy cut short by
    // the capacity produced, 0 for a failed deflate and for empty input. A failed deflate
    // ends the stream: later datagrams give 0 until reset().
    size_t compress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_capacity);
    void reset();
    uint32_t type() const { return type_; }
    const std::string& name() const { return name_; }

private:
    uint32_t type_;
    std::string name_;
    std::unique_ptr<DatagramStream> stream_;
};

class DatagramDecompressor {
public:
    DatagramDecompressor(uint32_t type, const std::string& name, int32_t level);
    ~DatagramDecompressor();
    DatagramDecompressor(const DatagramDecompressor&) = delete;
    DatagramDecompressor& operator=(const DatagramDecompressor&) = delete;

    // The output size reported, also on a failure (logged): what a plain copy or an inflate
    // cut short by the capacity produced; 0 for empty input. A failed inflate ends the
    // stream: later datagrams give 0 until reset().
    size_t decompress(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_capacity);
    void reset();
    uint32_t type() const { return type_; }
    const std::string& name() const { return name_; }  // "IMAGING_<band>" for a band's

private:
    uint32_t type_;
    std::string name_;
    std::unique_ptr<DatagramStream> stream_;
};

}  // namespace vorna::imaging::tile
