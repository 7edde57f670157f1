#include "platform/time_zone.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace vorna::platform {
namespace {

// Zone ids are short; 128 UTF-16 units leave room for any id ICU knows.
constexpr int32_t kZoneIdCapacity = 128;

std::optional<std::string> toUtf8(const UChar* text, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = 0;
    u_strToUTF8(nullptr, 0, &needed, text, length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return std::nullopt;
    }
    std::string utf8(static_cast<size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), needed, nullptr, text, length, &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return utf8;
}

std::optional<std::string> windowsNameOf(const UChar* zone, int32_t length) {
    std::array<UChar, kZoneIdCapacity> windows{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t windowsLength =
        ucal_getWindowsTimeZoneID(zone, length, windows.data(), kZoneIdCapacity, &status);
    if (U_FAILURE(status) || windowsLength <= 0 || windowsLength > kZoneIdCapacity) {
        return std::nullopt;
    }
    return toUtf8(windows.data(), windowsLength);
}

// Where the C library looks for zone files named by a relative TZ when TZDIR is unset.
constexpr const char* kZoneFolder = "/usr/share/zoneinfo";

// The zone a file under one of the zone folders holds, named by its place in that folder.
std::optional<std::string> zoneAtPath(const std::filesystem::path& file, bool resolveLinks) {
    std::vector<std::filesystem::path> folders;
    if (const char* tzdir = std::getenv("TZDIR"); tzdir != nullptr && tzdir[0] == '/') {
        folders.emplace_back(tzdir);
    }
    folders.emplace_back(kZoneFolder);
    std::error_code error;
    const std::filesystem::path target =
        resolveLinks ? std::filesystem::canonical(file, error) : file.lexically_normal();
    if (error) {
        return std::nullopt;
    }
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path base =
            resolveLinks ? std::filesystem::canonical(folder, error) : folder.lexically_normal();
        if (error) {
            error.clear();
            continue;
        }
        const std::filesystem::path relative = target.lexically_relative(base);
        if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".") {
            return relative.generic_string();
        }
    }
    return std::nullopt;
}

// The Etc zone of a rule string without daylight saving ("JST-9", "UTC0", "<-03>3"): its
// offset counts hours west of UTC as the Etc names do. An offset with minutes, or a rule with
// daylight saving, has no zone of its own.
std::optional<std::string> fixedOffsetZone(std::string_view rule) {
    constexpr size_t kMinNameLength = 3;
    constexpr int kMaxOffsetHours = 24;
    size_t at = 0;
    if (!rule.empty() && rule.front() == '<') {
        const size_t close = rule.find('>');
        if (close == std::string_view::npos || close - 1 < kMinNameLength) {
            return std::nullopt;
        }
        at = close + 1;
    } else {
        while (at < rule.size() && std::isalpha(static_cast<unsigned char>(rule[at])) != 0) {
            ++at;
        }
        if (at < kMinNameLength) {
            return std::nullopt;
        }
    }
    bool east = false;
    if (at < rule.size() && (rule[at] == '+' || rule[at] == '-')) {
        east = rule[at] == '-';
        ++at;
    }
    int hours = 0;
    size_t digits = 0;
    while (at < rule.size() && digits < 2 && std::isdigit(static_cast<unsigned char>(rule[at]))) {
        hours = hours * 10 + (rule[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || hours > kMaxOffsetHours) {
        return std::nullopt;
    }
    // ":00" and ":00:00" leave the offset whole.
    for (int part = 0; part < 2 && at < rule.size() && rule[at] == ':'; ++part) {
        if (rule.substr(at, 3) != ":00") {
            return std::nullopt;
        }
        at += 3;
    }
    if (at != rule.size()) {
        return std::nullopt;
    }
    if (hours == 0) {
        return "Etc/GMT";
    }
    return std::string("Etc/GMT") + (east ? '-' : '+') + std::to_string(hours);
}

// The IANA zone a set TZ names, read as the C library reads it: empty is UTC, a leading ':'
// is dropped, an absolute name is a zone file (a lone ':' the system's own), any other name
// a zone under the zone folder. The posix/ and right/ copies hold the same zones. A rule
// string ("CET-1CEST,M3.5.0,M10.5.0/3") comes out as a name that no table knows.
std::optional<std::string> zoneNamedByTz(std::string_view tz) {
    if (tz.empty()) {
        return "Etc/UTC";
    }
    if (tz.front() == ':') {
        tz.remove_prefix(1);
    }
    const std::filesystem::path named = tz.empty() ? std::string_view("/etc/localtime") : tz;
    std::optional<std::string> zone;
    if (named.is_absolute()) {
        zone = zoneAtPath(named, false);
        if (!zone || !windowsTimeZoneForIana(*zone)) {
            zone = zoneAtPath(named, true);
        }
    } else {
        zone = named.lexically_normal().generic_string();
    }
    if (!zone) {
        return std::nullopt;
    }
    for (const std::string_view copy : {"posix/", "right/"}) {
        if (zone->starts_with(copy)) {
            zone->erase(0, copy.size());
            break;
        }
    }
    return zone;
}

class LinuxTimeZoneInfo final : public ITimeZoneInfo {
public:
    std::optional<std::string> dynamicTimeZoneKeyName() const override {
        // A set TZ overrides /etc/localtime, which ICU falls back to for every TZ it cannot
        // read as a zone name: a rule string would be reported as the machine's zone.
        if (const char* tz = std::getenv("TZ"); tz != nullptr) {
            return windowsTimeZoneForTz(tz);
        }
        // The host zone is read afresh on every call, so a changed TZ is seen at once. ICU's
        // host-zone detection is not thread-safe (it rewrites process-wide zone state), and
        // broker handles on different threads each read the zone for their hello.
        std::array<UChar, kZoneIdCapacity> zone{};
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        {
            static std::mutex hostZoneLock;
            const std::lock_guard lock(hostZoneLock);
            length = ucal_getHostTimeZone(zone.data(), kZoneIdCapacity, &status);
        }
        if (U_FAILURE(status) || length <= 0 || length > kZoneIdCapacity) {
            return std::nullopt;
        }
        return windowsNameOf(zone.data(), length);
    }
};

}  // namespace

template <>
ITimeZoneInfo& Provider<ITimeZoneInfo>::system() {
    static LinuxTimeZoneInfo info;
    return info;
}

std::optional<std::string> windowsTimeZoneForIana(std::string_view ianaZone) {
    if (ianaZone.empty() || ianaZone.size() >= kZoneIdCapacity) {
        return std::nullopt;
    }
    std::array<UChar, kZoneIdCapacity> zone{};
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(zone.data(), kZoneIdCapacity, &length, ianaZone.data(),
                  static_cast<int32_t>(ianaZone.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return windowsNameOf(zone.data(), length);
}

std::optional<std::string> windowsTimeZoneForTz(std::string_view tz) {
    if (const std::optional<std::string> zone = zoneNamedByTz(tz)) {
        if (std::optional<std::string> name = windowsTimeZoneForIana(*zone)) {
            return name;
        }
    }
    const std::optional<std::string> fixed = fixedOffsetZone(tz);
    return fixed ? windowsTimeZoneForIana(*fixed) : std::nullopt;
}

}  // namespace vorna::platform
