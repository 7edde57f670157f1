#include "client/app/platform_capabilities.h"

#include <arpa/inet.h>

#include <QString>
#include <QSysInfo>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>

#include "core/runtime/build_info.h"
#include "platform/regular_file.h"

namespace vorna::app {
namespace {

std::mutex instanceMutex;
std::atomic<Capabilities*> capabilities{nullptr};

// std::regex recurses per character; longer texts could overflow a thread's stack. No
// address comes near this.
constexpr size_t kMaxAddressLength = 2048;

// The conversion's reasons as the log names them; the standard library's own texts differ
// from one library to the next ("stoul" alone here).
constexpr const char* kPortWithoutDigits = "invalid stoul argument";
constexpr const char* kPortOutOfRange = "stoul argument out of range";

// The address without its zone suffix; none when the "%" ends it or appears twice.
std::optional<std::string> withoutZone(const std::string& text) {
    const size_t percent = text.find('%');
    if (percent == std::string::npos) return text;
    if (percent + 1 == text.size() || text.find('%', percent + 1) != std::string::npos) {
        return std::nullopt;
    }
    return text.substr(0, percent);
}

bool isPlainIpv6(const std::string& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool parseIpv6Form(const std::string& input, std::string& hostname, std::string& port,
                   std::string& protocol, logging::BasicLogger& logger) {
    static const std::regex form(R"((\s*)(([^:\/?]+)://)?(([^\/^\s?]*))?(/)?(\s)*)");
    static const std::regex bracketsAndPort(R"((^\[)(.*)(\])(:)([0-9]*))");
    std::smatch match;
    if (!std::regex_match(input, match, form)) return false;
    protocol = match[3].str();
    std::string authority = match[5].str();
    std::string host;
    std::smatch withPort;
    if (std::regex_match(authority, withPort, bracketsAndPort)) {
        host = withPort[2].str();
        if (!isValidPort(withPort[5].str(), logger)) return false;
        port = withPort[5].str();
    } else {
        if (!authority.empty() && authority.front() == '[') {
            if (authority.back() != ']' || authority.size() < 2) return false;
            authority = authority.substr(1, authority.size() - 2);
        }
        host = authority;
    }
    const auto bare = withoutZone(host);
    if (!bare || !isPlainIpv6(*bare)) return false;
    hostname = host;
    logger.debug(
        "IPv6 address parsed successfully. Output: hostname ({}), port ({}), protocol ({})",
        hostname, port, protocol);
    return true;
}

bool parseIpv4OrNameForm(const std::string& input, std::string& hostname, std::string& port,
                         std::string& protocol, logging::BasicLogger& logger) {
    static const std::regex form(R"(^((http|https)://)?([^:]*)(:([0-9]{1,5}))?(.*))");
    std::smatch match;
    if (!std::regex_match(input, match, form)) return false;
    protocol = match[2].str();
    hostname = match[3].str();
    port = match[5].str();
    const std::string rest = match[6].str();
    if (!port.empty() && !isValidPort(port, logger)) return false;
    if (hostname.empty() || !(rest.empty() || rest.front() == '/')) return false;
    logger.debug("IPv4/FQDN parsed successfully. Output: hostname ({}), port ({}), protocol ({})",
                 hostname, port, protocol);
    return true;
}

}  // namespace

Capabilities& Capabilities::instance() {
    Capabilities* made = capabilities.load();
    if (made == nullptr) {
        std::lock_guard lock(instanceMutex);
        made = capabilities.load();
        if (made == nullptr) {
            made = new LinuxCapabilities();  // lives as long as the process
            capabilities.store(made);
        }
    }
    return *made;
}

int32_t LinuxCapabilities::setDpiAwareness(int32_t level) {
    if (level < kDpiUnaware || level > kDpiPerMonitorAware) return kDpiPerMonitorAware;
    awareness_.store(level);
    return level;
}

std::string productType() {
    return QSysInfo::productType().toStdString();
}

std::string productVersion() {
    return productVersion(productType(), "/etc/os-release");
}

std::optional<std::string> imageVersionOf(std::string_view line) {
    static constexpr std::string_view kKey = "IMAGE_VERSION=\"";
    line.remove_prefix(std::min(line.find_first_not_of(" \t\n\v\f\r"), line.size()));
    if (line.substr(0, kKey.size()) != kKey) return std::nullopt;
    line.remove_prefix(kKey.size());
    if (line.size() < 2 || line.find('"') != line.size() - 1) return std::nullopt;
    return std::string(line.substr(0, line.size() - 1));
}

std::string productVersion(const std::string& type, const std::filesystem::path& releaseFile) {
    if (type == "wrlinux-graphics") {
        const std::string text = platform::readRegularFile(releaseFile.c_str()).value_or("");
        for (std::string_view rest = text; !rest.empty();) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            // Read as text: a carriage return before the line feed ends the line too.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto version = imageVersionOf(line)) return *version;
        }
    }
    return kVornaProductVersion;
}

bool parseUri(const std::string& input, std::string& hostname, std::string& port,
              std::string& protocol, logging::BasicLogger& logger) {
    logger.info("parse_uri ({}). Input: hostname ({}), port ({}), protocol ({})", input, hostname,
                port, protocol);
    if (input.size() > kMaxAddressLength) return false;
    if (parseIpv6Form(input, hostname, port, protocol, logger)) return true;
    return parseIpv4OrNameForm(input, hostname, port, protocol, logger);
}

bool isIpv6Address(const std::string& text) {
    const auto bare = withoutZone(text);
    return bare && isPlainIpv6(*bare);
}

bool isValidPort(const std::string& text, logging::BasicLogger& logger) {
    unsigned long value = 0;
    try {
        value = std::stoul(text);
    } catch (const std::invalid_argument&) {
        logger.info("Invalid port. Exception {}", kPortWithoutDigits);
        return false;
    } catch (const std::out_of_range&) {
        logger.info("Invalid port. Exception {}", kPortOutOfRange);
        return false;
    }
    // std::stoul reads 64 bits here; the conversion's range is 32 bits.
    if (value > 0xFFFFFFFFul) {
        logger.info("Invalid port. Exception {}", kPortOutOfRange);
        return false;
    }
    return value <= 65535;
}

}  // namespace vorna::app
