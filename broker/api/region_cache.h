// The region table's cache file "conversion_table.dat": a 4-byte big-endian length N, then N
// bytes of one zlib stream holding the table as XML, one element per region named by its key
// with the endpoint as its text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "broker/api/region_response.h"

namespace vorna::broker {

inline constexpr const char* kRegionCacheFileName = "conversion_table.dat";

// "<folder>/conversion_table.dat".
std::string region_cache_path(const std::string& folder);

// The table in the file's bytes. Throws std::exception for a file shorter than its length
// says, XML that does not read or nests deeper than a table does, and a region or endpoint
// holding a NUL; a stream that does not inflate, or inflates to more than 16 MiB, gives an
// empty table, and its byte count in *uninflated when given (0 otherwise).
RegionTree parse_region_cache(const std::vector<uint8_t>& file_bytes, size_t* uninflated = nullptr);

// Reads the file; throws as parse_region_cache does, and for a file that does not open.
RegionTree read_region_cache(const std::string& folder, size_t* uninflated = nullptr);

// The file's bytes for `table`; a table that does not compress gives a length of 0 and no data.
std::vector<uint8_t> render_region_cache(const RegionTree& table);

// Writes the file, replacing an older one only once the new one is complete; a file that does
// not open is skipped silently, and one that cannot be written whole leaves the older one.
void write_region_cache(const std::string& folder, const RegionTree& table);

}  // namespace vorna::broker
