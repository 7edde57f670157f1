// A fixed time zone for tests; nullopt stands for an invalid zone.
#pragma once

#include "platform/time_zone.h"

namespace vorna::platform {

class FakeTimeZoneInfo final : public ITimeZoneInfo {
public:
    std::optional<std::string> keyName;

    std::optional<std::string> dynamicTimeZoneKeyName() const override { return keyName; }
};

}  // namespace vorna::platform
