#include "platform/time_zone.h"

#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <array>
#include <mutex>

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

class LinuxTimeZoneInfo final : public ITimeZoneInfo {
public:
    std::optional<std::string> dynamicTimeZoneKeyName() const override {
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

}  // namespace vorna::platform
