// The machine's time zone as Windows names it: the key name that
// GetDynamicTimeZoneInformation reports ("W. Europe Standard Time"). Linux finds its IANA
// zone (TZ, else /etc/localtime) and maps it with ICU's copy of the CLDR Windows zone table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/provider.h"

namespace vorna::platform {

class ITimeZoneInfo {
public:
    virtual ~ITimeZoneInfo() = default;

    // The Windows key name of the current zone in UTF-8; nullopt when the zone is invalid.
    virtual std::optional<std::string> dynamicTimeZoneKeyName() const = 0;
};

template <>
ITimeZoneInfo& Provider<ITimeZoneInfo>::system();

inline ITimeZoneInfo& timeZoneInfo() {
    return Provider<ITimeZoneInfo>::get();
}

// The Windows name of an IANA zone ("Europe/Berlin" -> "W. Europe Standard Time");
// nullopt for a zone the table does not know.
std::optional<std::string> windowsTimeZoneForIana(std::string_view ianaZone);

// The Windows name of the zone a TZ value names, read as the C library reads it: a zone name,
// a zone file's path, empty for UTC, or a rule string without daylight saving; nullopt for
// any other rule string and for a zone the table does not know.
std::optional<std::string> windowsTimeZoneForTz(std::string_view tz);

}  // namespace vorna::platform
