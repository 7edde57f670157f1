#include "broker/protocol/version.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace vorna::broker {
namespace {

class ParserErrCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "ParserErrCategory"; }
    std::string message(int code) const override {
        switch (static_cast<Version::ParserError>(code)) {
            case Version::ParserError::Success:
                return "Version::ParserError::Success";
            case Version::ParserError::NoVersionsFound:
                return "Version::ParserError::NoVersionsFound";
            case Version::ParserError::InvalidFormat:
                return "Version::ParserError::InvalidFormat";
            case Version::ParserError::InvalidChars:
                return "Version::ParserError::InvalidChars";
        }
        throw std::runtime_error("throwing the error");
    }
};

class VersionControllerErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "VersionControllerErrorCategory"; }
    std::string message(int code) const override {
        switch (static_cast<VersionControllerError>(code)) {
            case VersionControllerError::Successful:
                return "Successful";
            case VersionControllerError::NoNegotiatedValue:
                return "There are no negotiated value for this feature when requested";
            case VersionControllerError::InvalidArgument:
                return "Invalid argument";
        }
        throw std::logic_error(
            "This should never occur because static analysis should cause a compilation error!");
    }
};

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

const std::error_category& parser_error_category() {
    static const ParserErrCategory category;
    return category;
}

std::error_code make_error_code(Version::ParserError e) {
    return {static_cast<int>(e), parser_error_category()};
}

const std::error_category& version_controller_error_category() {
    static const VersionControllerErrorCategory category;
    return category;
}

std::error_code make_version_controller_error(int code) {
    return {code, version_controller_error_category()};
}

std::string Version::envelopeText() const {
    return std::to_string(major) + "." + std::to_string(minor);
}

tl::expected<Version, std::error_code> Version::parse(std::string text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    const std::string_view trimmed(text.data() + first, last - first);
    if (trimmed.empty()) return tl::unexpected(make_error_code(ParserError::NoVersionsFound));
    for (char c : trimmed) {
        if (c != '.' && (c < '0' || c > '9'))
            return tl::unexpected(make_error_code(ParserError::InvalidChars));
    }

    std::vector<std::uint8_t> numbers;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = trimmed.find('.', start);
        const std::string_view piece = trimmed.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::int32_t value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size())
            return tl::unexpected(make_error_code(ParserError::InvalidFormat));
        numbers.push_back(static_cast<std::uint8_t>(value > 255 ? 255 : value));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (numbers.size() > 3) return tl::unexpected(make_error_code(ParserError::InvalidFormat));
    numbers.resize(3, 0);
    return Version{numbers[0], numbers[1], numbers[2]};
}

VersionController::VersionController(std::vector<Version> supported)
    : supported_(std::move(supported)) {
    if (supported_.empty())
        throw std::system_error(make_version_controller_error(
            static_cast<int>(VersionControllerError::InvalidArgument)));
}

tl::expected<Version, std::error_code> VersionController::get_negotiated_version() const {
    if (!negotiated_)
        return tl::unexpected(make_version_controller_error(
            static_cast<int>(VersionControllerError::NoNegotiatedValue)));
    return *negotiated_;
}

Version VersionController::get_highest_version() const {
    Version best = supported_.front();
    for (const Version& v : supported_)
        if (v > best) best = v;
    return best;
}

bool VersionController::is_supported(const Version& version) const {
    for (const Version& v : supported_)
        if (v == version) return true;
    return false;
}

bool VersionController::can_fall_back_to(const Version& version) const {
    return !negotiated_ && is_supported(version) && version < get_highest_version();
}

Version VersionController::request_version() const {
    return negotiated_ ? *negotiated_ : get_highest_version();
}

}  // namespace vorna::broker
