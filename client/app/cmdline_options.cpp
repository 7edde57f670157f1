#include "client/app/cmdline_options.h"

#include <fmt/format.h>
#include <tclap/CmdLine.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "client/app/connect_token.h"
#include "platform/ascii_case.h"
#include "platform/control_text.h"

namespace vorna::cmdline {
namespace {

constexpr const char* kHelpRow = "{:>5} {:>30}  {:>14} {}\n";
constexpr const char* kLogRow = "{:<5} {:<30}  {:<14} {}";
constexpr const char* kDeprecated = "DEPRECATED";
constexpr const char* kMaskedValue = "********";
constexpr const char* kNoOptions = "No options processed from the command line";

const LocaleConstraints localeConstraint;
const HostResolutionConstraint hostResolutionConstraint;

const std::string kAskExtraArgsHelp =
    "Open prompt to ask for extra arguments as JSON\n"
    "Arguments must be specified with with '-' prefixes (e.g. '--username') and flags must be "
    "specified under a 'flags' section.\n"
    "JSON example: {\"--username\":\"foo\",\"flags\":[\"--use-egl\"]The flags section can be "
    "omitted.\n"
    "Any argument/flag specified via the prompt takes presedence of arguments/flags passed on "
    "the command line\n";

const std::string kVidPidHelp =
    "List of VID,PID hex values separated by spaces: \"a,12 1234,abcd\"";

// The rows of the printed language table: header, dashes, then the languages.
std::vector<std::array<std::string, 3>> localeRows() {
    std::vector<std::array<std::string, 3>> rows{
        {"Language", "Short code", "ISO code"},
        {std::string(24, '-'), std::string(14, '-'), std::string(14, '-')}};
    for (const LocaleEntry& entry : kLocaleTable) {
        rows.push_back({std::string(entry.language), std::string(entry.shortCode),
                        std::string(entry.isoCode)});
    }
    return rows;
}

// Reads like std::stoi without throwing; none when the text does not start with a number.
std::optional<int32_t> leadingInteger(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool allHexDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Splits at runs of `separator`; a leading separator gives an empty first part.
std::vector<std::string> splitRuns(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = text.find_first_not_of(separator, end);
        if (start == std::string::npos) {
            parts.emplace_back();
            break;
        }
    }
    return parts;
}

}  // namespace

std::string LocaleConstraints::description() const {
    return "Locale code needs to be one of:\n" + localeTableText();
}

bool LocaleConstraints::check(const std::string& value) const {
    return std::any_of(kLocaleTable.begin(), kLocaleTable.end(), [&](const LocaleEntry& e) {
        return value == e.isoCode || value == e.shortCode;
    });
}

bool HostResolutionConstraint::check(const std::string& value) const {
    const size_t x = value.find('x');
    if (value.size() <= 2 || x == std::string::npos || x == 0) return false;
    const auto width = leadingInteger(value.substr(0, x));
    const auto height = leadingInteger(value.substr(x + 1));
    return width && height && *width > 0 && *height > 0;
}

std::string localeHelpText() {
    std::string text = "Set locale using any of the following codes:\n";
    for (const auto& row : localeRows()) {
        text += fmt::format("{: >52} {:<25} {:<15} {:<15}\n", "", row[0], row[1], row[2]);
    }
    return text;
}

std::string localeTableText() {
    std::string text;
    for (const auto& row : localeRows()) {
        text += fmt::format("{:<25} {:<15} {:<15}\n", row[0], row[1], row[2]);
    }
    return text;
}

std::string formatHelpLines(const std::string& text, char separator) {
    std::string out;
    size_t start = 0;
    bool first = true;
    for (size_t end = text.find(separator); end != std::string::npos;
         start = end + 1, end = text.find(separator, start)) {
        const std::string line = text.substr(start, end - start);
        out += first ? line + "\n" : fmt::format(fmt::runtime(kHelpRow), "", "", "", line);
        first = false;
    }
    return out;
}

std::vector<app::VidPid> parseVidPidList(const std::string& text, bool& valid) {
    valid = true;
    std::vector<app::VidPid> pairs;
    if (text.empty()) return pairs;
    for (const std::string& entry : splitRuns(text, ' ')) {
        const std::vector<std::string> parts = splitRuns(entry, ',');
        if (entry.empty() || parts.size() != 2 || !allHexDigits(parts[0]) ||
            !allHexDigits(parts[1])) {
            valid = false;
            break;
        }
        pairs.emplace_back(static_cast<uint32_t>(std::stoi(parts[0], nullptr, 16)),
                           static_cast<uint32_t>(std::stoi(parts[1], nullptr, 16)));
    }
    return pairs;
}

void OptionList::defineOptions(TCLAP::CmdLine& c, ArgOwners& o) {
    // flag, name, default, description, visible, deprecated, sensitive
    addSwitch(c, o, "", "help", false, "Display help message", true, false, false);
    addSwitch(c, o, "v", "version", false, "Print version information", true, false, false);
    addSwitch(c, o, "", "ask-extra-args-as-json", false, formatHelpLines(kAskExtraArgsHelp, '\n'),
              true, false, false);
    addText(c, o, "u", "username", "", "UserName", false, true, true);
    addText(c, o, "p", "password", "", "User password", false, true, true);
    addText(c, o, "d", "domain", "", "Domain", true, true, false);
    addText(c, o, "", "sessionid", "", "Broker provided session identifier (JSESSIONID cookie)",
            false, false, true);
    addText(c, o, "", "session-id", "", "Broker provided session identifier (JSESSIONID cookie)",
            true, false, true);
    addText(c, o, "i", "address", "", "Host IP address", true, false, false);
    addText(c, o, "", "port", "4172", "Host port number", true, false, false);
    addText(c, o, "", "sni", "", "Host Server Name Indication", true, false, false);
    addText(c, o, "", "connect-tag", "", "Connect Tag", true, false, true);
    addText(c, o, "", "branding-package", "", "Path to the branding package", true, false, false);
    addText(c, o, "", "branding-hash", "", "Branding package SHA256 hash", true, false, false);
    addText(c, o, "b", "connection-broker", "", "Connection broker URL", true, false, false);
    addText(c, o, "l", "log-level", "Unset", "Force log level (will override config/registry)",
            true, false, false);
    addText(c, o, "", "desktop", "", "Virtual machine name", true, false, false);
    addSwitch(c, o, "w", "windowed", false, "Run inside a window", true, false, false);
    addSwitch(c, o, "f", "fullscreen", false,
              "Run in full-screen mode (the default is to run in windowed mode)", true, false,
              false);
    addSwitch(c, o, "", "enable-scaling", false, "Enable desktop scaling", true, false, false);
    addSwitch(c, o, "", "maintain-aspect-ratio", false,
              "Maintain aspect ratio when scaling desktop", true, false, false);
    addInt(c, o, "", "max-pending-retry", 0, "Maximum pending retry count", false, false, false);
    addSwitch(c, o, "", "disable-hotkeys", false, "Disable hot-keys", true, false, false);
    addSwitch(c, o, "", "disable-menubar", false, "Disable menu-bar", true, false, false);
    addSwitch(c, o, "", "force-native-resolution", false,
              "Force native resolution on attached displays", true, false, false);
    addConstrainedText(
        c, o, "", "set-host-resolution", "",
        "Request host resolution (<width>x<height>). Example: 1280x720\n" + std::string(53, ' ') +
            "Usually used with enable-scaling and maintain-aspect-ratio",
        true, false, const_cast<HostResolutionConstraint*>(&hostResolutionConstraint), false);
    addConstrainedText(c, o, "", "locale", "", localeHelpText(), true, false,
                       const_cast<LocaleConstraints*>(&localeConstraint), false);
    addText(c, o, "", "ui-type", "", "[Internal] Set UI type", true, false, false);
    addText(c, o, "", "log-msg", "",
            "[Test Support] Log the message. Useful to disambiguate log files", true, false, false);
    addText(c, o, "h", "hard-host", "", "OZV URL. Ignored if connection-broker is provided.", true,
            false, false);
    addSwitch(c, o, "", "allow-focus-stealing", false,
              "[Test Support] Allow other apps to steal the focus (Windows only)", true, false,
              false);
    addInt(c, o, "s", "security-mode", -1, "Security mode", true, false, false);
    addSwitch(c, o, "", "accept-disclaimer", false, "Accept any broker disclaimer", true, false,
              false);
    addSwitch(c, o, "", "disable-usb", false, "Disable USB", true, false, false);
    addInt(c, o, "", "terminate-after", 0,
           "[Internal] Automatically terminate the client after X seconds.", true, false, false);
    addSwitch(c, o, "", "no-cursor-warp", false, "Don't respond to KMP set cursor location", true,
              false, false);
    addSwitch(c, o, "", "ignore-first-event", false, "Ignore the first file open event (internal)",
              false, false, false);
    addInt(c, o, "", "repeat-sessions", 0, "How many pre-session => in-session repetitions to do",
           true, false, false);
    addInt(c, o, "", "session-delay", 0,
           "How many seconds to wait before going into the pre-session again", true, false, false);
    addSwitch(c, o, "", "suppress-disconnect-dialog", false,
              "Suppress error dialogs when disconnected from VM", true, false, false);
    addSwitch(c, o, "", "use-single-logfile", false, "Use a single logfile for all sessions", true,
              false, false);
    addSwitch(c, o, "", "quit-after-disconnect", false,
              "[Internal] Do not re-enter pre-session after leaving in-session", true, false,
              false);
    addSwitch(c, o, "", "remember-credential", false, "", true, true, false);
    addSwitch(c, o, "", "test-reconnection", false,
              "[Internal] Hard code UI dialog to menu item, disconnect", true, false, false);
    addSwitch(c, o, "", "usb-auto-forward", false, "Auto-forward all non-HID devices", true, false,
              false);
    addText(c, o, "", "vidpid-auto-forward", "", kVidPidHelp, true, false, false);
    addText(c, o, "", "vidpid-black-list", "", kVidPidHelp, true, false, false);
    addSwitch(c, o, "", "use-egl", false, "Enable use of EGL", true, false, false);
    addText(c, o, "", "log-folder", "", "Specifies the log files folder", true, false, false);
    addText(c, o, "", "log-id", "", "The session log id for logging purposes", true, false, false);
    addText(c, o, "", "log-prefix", "", "Specifies the filename prefix of the logfile", true, false,
            false);
    addText(c, o, "", "dev-options", "", "Enables experimental developer options in the settings",
            false, false, false);
    addText(c, o, "", "custom-version", "", "[Internal] Custom client version", false, false,
            false);
    addText(c, o, "", "custom-version-url", "", "[Internal] Custom client version URL", false,
            false, false);
}

void OptionList::applyConnectData(const std::string& data, std::vector<std::string>& arguments,
                                  std::vector<std::string>& errors,
                                  std::vector<std::string>& warnings) {
    if (data.empty()) return;
    errors.clear();
    warnings.clear();
    const auto token = decodeConnectToken(data, errors);
    if (!token) return;
    std::vector<std::string> produced;
    claimsToArguments(token->payload, arguments, errors, warnings, produced);
    for (const std::string& name : produced) markGivenByLink(name);
}

bool OptionList::flag(const std::string& name) const {
    bool value = false;
    getBool(name, value);
    return value;
}

std::string OptionList::text(const std::string& name) const {
    std::string value;
    valueText(name, value);
    return value;
}

int32_t OptionList::number(const std::string& name) const {
    int32_t value = 0;
    getInt(name, value);
    return value;
}

bool OptionList::devOptions() const {
    int32_t value = 0;
    return getInt("dev-options", value, true) && value != 0;
}

std::optional<int32_t> OptionList::logLevel() const {
    static constexpr std::array<std::string_view, 5> kNames{"critical", "error", "info", "debug",
                                                            "promiscuous"};
    const std::string value = vorna::platform::asciiLowered(text("log-level"));
    for (int32_t level = 0; level < static_cast<int32_t>(kNames.size()); ++level) {
        if (value == std::to_string(level) || value == kNames[static_cast<size_t>(level)]) {
            return level;
        }
    }
    return std::nullopt;
}

std::string OptionList::sessionId() const {
    const std::string primary = text("sessionid");
    return primary.empty() ? text("session-id") : primary;
}

std::pair<int32_t, int32_t> OptionList::hostResolution() const {
    const std::string value = text("set-host-resolution");
    if (value.empty()) return {0, 0};
    const size_t x = value.find('x');
    return {std::stoi(value.substr(0, x)), std::stoi(value.substr(x + 1))};
}

std::vector<app::VidPid> OptionList::vidPidList(const std::string& name, const char* what,
                                                logging::BasicLogger& logger) const {
    const std::string value = text(name);
    bool valid = true;
    std::vector<app::VidPid> pairs = parseVidPidList(value, valid);
    if (!valid) logger.error(3, "{}: error in parameter {}", what, value);
    return pairs;
}

std::vector<app::VidPid> OptionList::usbAutoForwardList(logging::BasicLogger& logger) const {
    return vidPidList("vidpid-auto-forward", "USB autoforward", logger);
}

std::vector<app::VidPid> OptionList::usbBlockList(logging::BasicLogger& logger) const {
    return vidPidList("vidpid-black-list", "USB block list", logger);
}

bool OptionList::shouldQuitAfterSession() const {
    static constexpr std::array<const char*, 9> kConnectionOptions{
        "connection-broker", "username", "password",    "domain", "desktop",
        "hard-host",         "address",  "connect-tag", "sni"};
    for (const char* name : kConnectionOptions) {
        if (!text(name).empty()) return true;
    }
    return flag("quit-after-disconnect");
}

void OptionList::printHelp(std::ostream& out) const {
    out << "\nProgram options are:\n";
    out << fmt::format(fmt::runtime(kHelpRow), "Short", "Long Key", "Default", "Description");
    out << fmt::format(fmt::runtime(kHelpRow), "-----", "--------", "-------", "-----------");
    for (const OptionSpec& spec : options()) {
        if (!spec.visible) continue;
        out << fmt::format(fmt::runtime(kHelpRow), spec.flag.empty() ? "" : "-" + spec.flag,
                           spec.name, optionValueText(spec.defaultValue),
                           spec.deprecated ? kDeprecated : spec.description);
    }
    out.flush();
}

void OptionList::logOptions(bool alsoPrint, logging::BasicLogger& logger, std::ostream& out) const {
    const bool anyGiven = std::any_of(options().begin(), options().end(),
                                      [](const OptionSpec& s) { return s.value.has_value(); });
    if (!anyGiven) {
        logger.log(logging::kCritical, 0, std::string(kNoOptions));
        if (alsoPrint) out << "\n" << kNoOptions << "\n";
        return;
    }
    logger.log(logging::kCritical, 0, kLogRow, "Short", "Long Key", "Value", "Description");
    logger.log(logging::kCritical, 0, kLogRow, "-----", "--------", "-----", "-----------");
    if (alsoPrint) {
        out << "\n";
        out << fmt::format(fmt::runtime(kHelpRow), "Short", "Long Key", "Value", "Description");
        out << fmt::format(fmt::runtime(kHelpRow), "-----", "--------", "-----", "-----------");
    }
    for (const OptionSpec& spec : options()) {
        if (!spec.value) continue;
        const std::string flagText = spec.flag.empty() ? "" : "-" + spec.flag;
        const std::string value = spec.sensitive ? kMaskedValue : optionValueText(*spec.value);
        const std::string description = spec.deprecated ? kDeprecated : spec.description;
        const std::vector<std::string> lines = splitLines(description);
        logger.log(logging::kCritical, 0, kLogRow, flagText, spec.name, value,
                   lines.empty() ? std::string() : lines.front());
        for (size_t i = 1; i < lines.size(); ++i) logger.log(logging::kCritical, 0, lines[i]);
        if (alsoPrint) {
            out << fmt::format(fmt::runtime(kHelpRow), flagText, spec.name,
                               platform::terminalText(value), description);
        }
    }
    out.flush();
}

bool OptionList::readExtraArgs(
    std::istream& in, const std::function<std::vector<std::string>(const std::string&)>& convert) {
    std::string line;
    std::getline(in, line);
    OptionList extra(convert(line));
    const bool parsed = extra.parse();
    mergeOptionValues(extra);
    return parsed;
}

void OptionList::mergeOptionValues(const OptionList& other) {
    for (OptionSpec& spec : mutableOptions()) {
        const OptionSpec* theirs = other.find(spec.name);
        if (theirs == nullptr) {
            throw std::runtime_error(fmt::format(
                "Programming Error: {} not found in the command line options", spec.name));
        }
        if (!theirs->value) continue;
        spec.value = theirs->value;
        // Typed by the user at the prompt: no longer a value that only a link gave.
        if (other.givenByLink(spec.name)) {
            markGivenByLink(spec.name);
        } else {
            forgetLinkOrigin(spec.name);
        }
    }
}

}  // namespace vorna::cmdline
