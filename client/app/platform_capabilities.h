#pragma once
// Platform queries the rest of the client uses without caring which system it runs on: the
// process's DPI awareness, the product type and version, and the parsing of an address typed
// by the user into host name, port and protocol (bracketed IPv6 addresses included).

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/app/app_logger.h"

namespace vorna::app {

// DPI awareness values: 0 unaware, 1 system aware, 2 per-monitor aware, 3 not known.
inline constexpr int32_t kDpiUnaware = 0;
inline constexpr int32_t kDpiPerMonitorAware = 2;
inline constexpr int32_t kDpiUnknown = 3;

class Capabilities {
public:
    virtual ~Capabilities() = default;
    virtual int32_t getDpiAwareness() { return kDpiUnknown; }
    virtual int32_t setDpiAwareness(int32_t) { return kDpiUnknown; }

    // The process-wide object, made at the first call and never destroyed.
    static Capabilities& instance();
};

// Linux has no process DPI awareness of its own: Qt scales per screen, so the process counts
// as per-monitor aware until the start-up asks for less; the level is kept for the readers.
class LinuxCapabilities final : public Capabilities {
public:
    int32_t getDpiAwareness() override { return awareness_.load(); }
    // A level from 0 to 2 is applied and returned; any other gives 2 and changes nothing.
    int32_t setDpiAwareness(int32_t level) override;

private:
    std::atomic<int32_t> awareness_{kDpiPerMonitorAware};
};

// Qt's product type of the running system ("debian", ...).
std::string productType();
// The device image's version on "wrlinux-graphics" (IMAGE_VERSION in the release file), else
// the program's own version text.
std::string productVersion();
std::string productVersion(const std::string& type, const std::filesystem::path& releaseFile);
// The version of one line of the release file (the line feed taken off) that reads
// IMAGE_VERSION="<version>", blanks before it allowed; none for any other line. Matched by hand:
// std::regex recurses per character, and a long line would overflow the stack.
std::optional<std::string> imageVersionOf(std::string_view line);

// Splits an address into its parts; false when it has neither the IPv6 nor the IPv4/host-name
// form, or is longer than 2048 characters. The outputs may have been written even then.
bool parseUri(const std::string& input, std::string& hostname, std::string& port,
              std::string& protocol, logging::BasicLogger& logger);
// True when the text (without a "%zone" suffix) is an IPv6 address.
bool isIpv6Address(const std::string& text);
// True for a decimal number from 0 to 65535.
bool isValidPort(const std::string& text, logging::BasicLogger& logger);

}  // namespace vorna::app
