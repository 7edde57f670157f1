// Broker-protocol versions: the three-number Version, its text parser and the controller that
// keeps the versions a broker link supports and the one negotiated with the broker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace vorna::broker {

struct Version {
    enum class ParserError : int {
        Success = 0,
        NoVersionsFound = 1,
        InvalidFormat = 2,
        InvalidChars = 3,
    };

    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    constexpr std::uint32_t ordinal() const noexcept {
        return (std::uint32_t{major} << 16) | (std::uint32_t{minor} << 8) | patch;
    }
    friend constexpr bool operator==(const Version& a, const Version& b) noexcept {
        return a.ordinal() == b.ordinal();
    }
    friend constexpr auto operator<=>(const Version& a, const Version& b) noexcept {
        return a.ordinal() <=> b.ordinal();
    }

    // The 2.2 forms of requests and readers apply above 2.1; a patch level of 2.1 (2.1.9) still
    // speaks the 2.1 forms, so the patch number takes no part.
    constexpr bool usesV22Forms() const noexcept { return (ordinal() >> 8) > 0x0201; }

    // "major.minor", the form the envelope carries.
    std::string envelopeText() const;

    // Parses "2", "2.1", "2.1.0" (white space around allowed); numbers above 255 become 255.
    static tl::expected<Version, std::error_code> parse(std::string text);
};

inline constexpr Version kVersion20{2, 0, 0};
inline constexpr Version kVersion21{2, 1, 0};
inline constexpr Version kVersion22{2, 2, 0};

const std::error_category& parser_error_category();
std::error_code make_error_code(Version::ParserError e);

enum class VersionControllerError : int {
    Successful = 0,
    NoNegotiatedValue = 1,
    InvalidArgument = 2,
};

const std::error_category& version_controller_error_category();
std::error_code make_version_controller_error(int code);

class VersionController {
public:
    // Throws std::system_error (code 2, "Invalid argument") for an empty list.
    explicit VersionController(std::vector<Version> supported);

    tl::expected<Version, std::error_code> get_negotiated_version() const;
    void set_negotiated_version(const Version& version) { negotiated_ = version; }
    Version get_highest_version() const;
    bool is_supported(const Version& version) const;
    bool can_fall_back_to(const Version& version) const;

    // The version requests are written for: the negotiated one, else the highest supported.
    Version request_version() const;

    const std::vector<Version>& supported() const noexcept { return supported_; }

private:
    std::vector<Version> supported_;
    std::optional<Version> negotiated_;
};

}  // namespace vorna::broker

namespace std {
template <>
struct is_error_code_enum<vorna::broker::Version::ParserError> : true_type {};
}  // namespace std
