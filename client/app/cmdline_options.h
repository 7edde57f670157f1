#pragma once
// The client program's 54 options: their table, the locale and host-resolution constraints,
// the typed accessors, the help and option-log printers, the connect-token claims and the
// merge of the extra options read as JSON from standard input.

#include <tclap/Constraint.h>

#include <array>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/app/app_logger.h"
#include "client/app/cmdline_parser.h"
#include "client/app/deprecated_settings_api.h"

namespace vorna::cmdline {

struct LocaleEntry {
    std::string_view isoCode;
    std::string_view shortCode;
    std::string_view language;
};

inline constexpr std::array<LocaleEntry, 9> kLocaleTable{{
    {"zh_CN", "cn", "Chinese Simplified"},
    {"en_US", "en", "English"},
    {"fr_FR", "fr", "French"},
    {"de_DE", "de", "German"},
    {"it_IT", "it", "Italian"},
    {"ja_JP", "ja", "Japanese"},
    {"ko_KR", "ko", "Korean"},
    {"pt_PT", "pt", "Portuguese (Iberian)"},
    {"es_ES", "es", "Spanish"},
}};

// The value must be one of the table's 18 codes, letter case significant.
class LocaleConstraints final : public TCLAP::Constraint<std::string> {
public:
    std::string description() const override;
    std::string shortID() const override { return "Locale Constraints"; }
    bool check(const std::string& value) const override;
};

// "<width>x<height>", both positive integers.
class HostResolutionConstraint final : public TCLAP::Constraint<std::string> {
public:
    std::string description() const override {
        return "Host resolution should be in this format: positive-integerxpositive-integer.";
    }
    std::string shortID() const override { return "HostResolutionConstraint"; }
    bool check(const std::string& value) const override;
};

// The help text of the locale option, and the table as the constraint describes it.
std::string localeHelpText();
std::string localeTableText();
// The first line, then every further line indented under the help's description column. A
// last line without a separator after it is not taken.
std::string formatHelpLines(const std::string& text, char separator);

// (VID, PID) pairs of "a,12 1234,abcd"; stops at the first invalid entry. `valid` is false
// when an entry was invalid. Throws like std::stoi for an empty or too large part.
std::vector<app::VidPid> parseVidPidList(const std::string& text, bool& valid);

class OptionList : public Parser {
public:
    using Parser::Parser;

    bool acceptDisclaimer() const { return flag("accept-disclaimer"); }
    std::string address() const { return text("address"); }
    bool allowFocusStealing() const { return flag("allow-focus-stealing"); }
    bool askExtraArgsAsJson() const { return flag("ask-extra-args-as-json"); }
    std::string brandingHash() const { return text("branding-hash"); }
    std::string brandingPackage() const { return text("branding-package"); }
    std::string connectTag() const { return text("connect-tag"); }
    std::string connectionBroker() const { return text("connection-broker"); }
    std::string customVersion() const { return text("custom-version"); }
    std::string customVersionUrl() const { return text("custom-version-url"); }
    std::string desktop() const { return text("desktop"); }
    void clearDesktop() { clearOption("desktop"); }
    bool devOptions() const;
    bool disableHotkeys() const { return flag("disable-hotkeys"); }
    bool disableMenubar() const { return flag("disable-menubar"); }
    bool disableUsb() const { return flag("disable-usb"); }
    std::string domain() const { return text("domain"); }
    bool enableScaling() const { return flag("enable-scaling"); }
    bool forceNativeResolution() const { return flag("force-native-resolution"); }
    bool fullscreen() const { return flag("fullscreen"); }
    std::string hardHost() const { return text("hard-host"); }
    bool help() const { return flag("help"); }
    bool ignoreFirstEvent() const { return flag("ignore-first-event"); }
    std::string locale() const { return text("locale"); }
    std::optional<std::string> logFolder() const { return getOptionalText("log-folder"); }
    std::string logId() const { return text("log-id"); }
    std::string logLevelText() const { return text("log-level"); }
    // 0..4 for "0".."4" or critical, error, info, debug, promiscuous (any letter case).
    std::optional<int32_t> logLevel() const;
    std::string logMsg() const { return text("log-msg"); }
    std::optional<std::string> logPrefix() const { return getOptionalText("log-prefix"); }
    bool maintainAspectRatio() const { return flag("maintain-aspect-ratio"); }
    int32_t maxPendingRetry() const { return number("max-pending-retry"); }
    bool noCursorWarp() const { return flag("no-cursor-warp"); }
    std::string password() const { return text("password"); }
    void clearPassword() { clearOption("password"); }
    std::string port() const { return text("port"); }
    bool rememberCredential() const { return flag("remember-credential"); }
    int32_t repeatSessions() const { return number("repeat-sessions"); }
    // Whether the option was given; its value then goes to `mode`.
    bool securityMode(int32_t& mode) const { return getInt("security-mode", mode, true); }
    int32_t sessionDelay() const { return number("session-delay"); }
    // sessionid, else session-id.
    std::string sessionId() const;
    // (0, 0) when not given.
    std::pair<int32_t, int32_t> hostResolution() const;
    std::string sni() const { return text("sni"); }
    bool suppressDisconnectDialog() const { return flag("suppress-disconnect-dialog"); }
    int32_t terminateAfter() const { return number("terminate-after"); }
    std::string uiType() const { return text("ui-type"); }
    bool usbAutoForward() const { return flag("usb-auto-forward"); }
    bool useEgl() const { return flag("use-egl"); }
    bool useSingleLogfile() const { return flag("use-single-logfile"); }
    std::string username() const { return text("username"); }
    bool version() const { return flag("version"); }
    std::string vidPidAutoForward() const { return text("vidpid-auto-forward"); }
    std::string vidPidBlackList() const { return text("vidpid-black-list"); }
    std::vector<app::VidPid> usbAutoForwardList(logging::BasicLogger& logger) const;
    std::vector<app::VidPid> usbBlockList(logging::BasicLogger& logger) const;
    bool windowed() const { return flag("windowed"); }
    // True when a connection option names where to go; else quit-after-disconnect.
    bool shouldQuitAfterSession() const;

    void printHelp(std::ostream& out) const;
    // Logs the given options (sensitive values masked); with alsoPrint writes them to `out`.
    void logOptions(bool alsoPrint, logging::BasicLogger& logger, std::ostream& out) const;

    // Reads one line of extra options, converts it and merges what it gives over this list.
    // The converter's exceptions pass through; false when the extra options did not parse.
    bool readExtraArgs(std::istream& in,
                       const std::function<std::vector<std::string>(const std::string&)>& convert);
    // Every option the other list was given replaces this list's value.
    void mergeOptionValues(const OptionList& other);

protected:
    void defineOptions(TCLAP::CmdLine& commandLine, ArgOwners& owners) override;
    void applyConnectData(const std::string& data, std::vector<std::string>& arguments,
                          std::vector<std::string>& errors,
                          std::vector<std::string>& warnings) override;

private:
    bool flag(const std::string& name) const;
    std::string text(const std::string& name) const;
    int32_t number(const std::string& name) const;
    std::vector<app::VidPid> vidPidList(const std::string& name, const char* what,
                                        logging::BasicLogger& logger) const;
};

}  // namespace vorna::cmdline
