#include "broker/api/region_cache.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ios>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "broker/protocol/response_document.h"
#include "broker/transport/compressed_text.h"
#include "platform/regular_file.h"

namespace vorna::broker {
namespace {

constexpr size_t kLengthBytes = 4;

// The table is one level of elements. The XML reader recurses once per level, and a region key
// that held markup is written into the file as it is, so a downloaded key of "><a" repeated
// could make a file whose reading runs off the end of the stack at every later start.
constexpr size_t kMaxCacheNesting = 16;

// What a cache file may inflate to: far above any table the download accepts, far below what
// a small stream of repeated bytes can inflate to.
constexpr size_t kMaxCacheText = 16 * 1024 * 1024;

// Temporary names tried before a write is given up.
constexpr int kTemporaryNameAttempts = 100;

uint32_t read_big_endian(const std::vector<uint8_t>& bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
           uint32_t{bytes[3]};
}

// A name beside the cache file that no other writer, in this process or another, uses now.
std::string temporary_path_beside(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

std::string region_cache_path(const std::string& folder) {
    return folder + "/" + kRegionCacheFileName;
}

RegionTree parse_region_cache(const std::vector<uint8_t>& file_bytes, size_t* uninflated) {
    if (uninflated != nullptr) {
        *uninflated = 0;
    }
    if (file_bytes.size() < kLengthBytes) {
        throw std::runtime_error("the cache file has no length");
    }
    const uint32_t length = read_big_endian(file_bytes);
    if (length > file_bytes.size() - kLengthBytes) {
        throw std::runtime_error("the cache file is shorter than its length says");
    }
    const std::vector<uint8_t> compressed(file_bytes.begin() + kLengthBytes,
                                          file_bytes.begin() + kLengthBytes + length);
    const std::string text = broker_link::decompress_to_string(compressed, kMaxCacheText);
    RegionTree table;
    if (text.empty()) {
        if (uninflated != nullptr) {
            *uninflated = compressed.size();
        }
        return table;  // nothing inflated: an empty table until the next download
    }
    if (xml_nesting_depth(text, kMaxCacheNesting) > kMaxCacheNesting) {
        throw std::runtime_error("the cached table nests too deeply");
    }
    std::istringstream xml(text);
    boost::property_tree::read_xml(xml, table);
    if (region_tree_holds_nul(table)) {  // no download gives one: the file is damaged
        throw std::runtime_error("a cached region or endpoint holds a NUL character");
    }
    return table;
}

RegionTree read_region_cache(const std::string& folder, size_t* uninflated) {
    std::string text;
    if (platform::readRegularFileInto(region_cache_path(folder).c_str(), text) !=
        platform::RegularFileRead::Read) {
        // What the stream this file was read with threw, as the log has always shown it.
        throw std::ios_base::failure("basic_ios::clear");
    }
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    return parse_region_cache(bytes, uninflated);
}

std::vector<uint8_t> render_region_cache(const RegionTree& table) {
    std::ostringstream xml;
    boost::property_tree::write_xml(
        xml, table, boost::property_tree::xml_writer_make_settings<std::string>(' ', 4, "utf-8"));
    const std::vector<uint8_t> compressed = broker_link::compress_string(xml.str());
    const auto length = static_cast<uint32_t>(compressed.size());
    std::vector<uint8_t> bytes(kLengthBytes + compressed.size());
    for (size_t i = 0; i < kLengthBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(length >> (8 * (kLengthBytes - 1 - i)));
    }
    std::copy(compressed.begin(), compressed.end(), bytes.begin() + kLengthBytes);
    return bytes;
}

void write_region_cache(const std::string& folder, const RegionTree& table) {
    // The new file is written whole beside the old one and then renamed over it: a write that
    // fails half-way (a full disk) keeps the old table, and a client starting meanwhile reads
    // the old file or the new one, never a truncated one.
    const std::vector<uint8_t> bytes = render_region_cache(table);
    const std::string path = region_cache_path(folder);
    std::string temporary;
    int fd = -1;
    // A name taken is a leftover of a writer killed mid-save whose process id this one got
    // again: it is another's file, so the next name is tried rather than giving up for good.
    for (int attempt = 0; fd < 0 && attempt < kTemporaryNameAttempts; ++attempt) {
        temporary = temporary_path_beside(path);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) {
            return;
        }
    }
    if (fd < 0) {
        return;
    }
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
    }
}

}  // namespace vorna::broker
