#include "client/app/cmdline_parser.h"

#include <tclap/CmdLine.h>

#include <algorithm>
#include <utility>

#include "client/app/connection_uri.h"
#include "client/app/connection_uri_schemes.h"
#include "platform/ascii_case.h"

namespace vorna::cmdline {
namespace {

constexpr size_t kFilePrefixLength = 5;  // "file:" before "vorna://"
constexpr const char* kFallbackProgramName = "vorna_client";

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// TCLAP matches option names with their letter case; "--Password=<value>" is no option to it,
// yet what follows the name was meant as the value, so secrets are looked for in any case.
using vorna::platform::asciiEqualsIgnoringCase;
using vorna::platform::asciiStartsWithIgnoringCase;

void maskFrom(std::string& text, size_t start) {
    if (start < text.size()) text.replace(start, std::string::npos, text.size() - start, '*');
}

// A direct-form link with its user information and every query value hidden: either may carry
// a password, and a refused link is left among the arguments, where TCLAP's message names it or
// an option given without its value takes it as that value. Any other argument is unchanged.
std::string linkWithoutSecrets(std::string argument) {
    if (app::connectionUriSchemeOf(argument) != app::kQuillmarVornaUriScheme) return argument;
    const size_t hostStart = app::kQuillmarVornaUriScheme.size();
    const size_t hostEnd = std::min(argument.find_first_of("/?", hostStart), argument.size());
    const size_t at = argument.rfind('@', hostEnd);
    if (at != std::string::npos && at >= hostStart) {
        argument.replace(hostStart, at - hostStart, at - hostStart, '*');
    }
    size_t item = argument.find('?');
    while (item != std::string::npos) {
        const size_t end = argument.find('&', item + 1);
        const size_t stop = end == std::string::npos ? argument.size() : end;
        // The '=' is looked for within the item alone: looked for up to the link's end, each of
        // many items without one read the whole rest of the link.
        const size_t equals =
            std::string_view(argument).substr(item + 1, stop - item - 1).find('=');
        if (equals != std::string_view::npos) {
            const size_t value = item + 1 + equals + 1;
            argument.replace(value, stop - value, stop - value, '*');
        }
        item = end;
    }
    return argument;
}

// A rejected argument as TCLAP names it in its message, with what may be a secret hidden:
// the value of a sensitive option written into the argument ("--password=<value>",
// "-p<value>", also inside a group of short switches) and the secrets of a refused link.
std::string withoutSecrets(std::string argument, const std::vector<OptionSpec>& options) {
    // An option's own name ("-p (--password)", "(--port)"), as TCLAP writes it for the errors
    // of an option it matched, holds no value.
    for (const OptionSpec& spec : options) {
        const std::string name = "(--" + spec.name + ")";
        if (argument == (spec.flag.empty() ? name : "-" + spec.flag + " " + name)) {
            return argument;
        }
    }
    if (app::connectionUriSchemeOf(argument) == app::kQuillmarVornaUriScheme) {
        return linkWithoutSecrets(std::move(argument));
    }
    if (argument.size() < 2 || argument[0] != '-') return argument;
    if (argument[1] == '-') {
        for (const OptionSpec& spec : options) {
            // "--password=<value>", or "--password <value>" as one argument.
            const std::string name = "--" + spec.name;
            if (spec.sensitive && argument.size() > name.size() &&
                asciiStartsWithIgnoringCase(argument, name) &&
                (argument[name.size()] == '=' || argument[name.size()] == ' ')) {
                maskFrom(argument, name.size() + 1);
                break;
            }
        }
        return argument;
    }
    for (size_t i = 1; i < argument.size(); ++i) {
        const bool sensitiveFlag =
            std::any_of(options.begin(), options.end(), [&](const OptionSpec& spec) {
                return spec.sensitive && spec.flag.size() == 1 && spec.flag[0] == argument[i];
            });
        if (sensitiveFlag) {
            maskFrom(argument, i + 1);
            break;
        }
    }
    return argument;
}

// TCLAP's reason quotes a value that an option could not take ("Couldn't read argument value
// from string '<value>'", "Value '<value>' does not meet constraint"). An option whose value was
// left out takes the next argument, which may be a sensitive option with its value written into
// it ("--security-mode --password=<value>", as an empty shell variable leaves it): each such
// argument is shown masked there too.
std::string reasonWithoutSecrets(std::string reason, const std::vector<std::string>& arguments,
                                 const std::vector<OptionSpec>& options) {
    for (const std::string& argument : arguments) {
        const std::string masked = withoutSecrets(argument, options);
        if (masked == argument) continue;
        const std::string quoted = "'" + argument + "'";
        for (size_t at = reason.find(quoted); at != std::string::npos;
             at = reason.find(quoted, at + quoted.size())) {
            reason.replace(at, quoted.size(), "'" + masked + "'");
        }
    }
    return reason;
}

// "--password" or "-p", alone or with one blank after it: the option without its value, which
// is then the next argument.
bool isBareSensitiveOption(const std::string& argument, const std::vector<OptionSpec>& options) {
    const std::string name = !argument.empty() && argument.back() == ' '
                                 ? argument.substr(0, argument.size() - 1)
                                 : argument;
    return std::any_of(options.begin(), options.end(), [&](const OptionSpec& spec) {
        return spec.sensitive && (asciiEqualsIgnoringCase(name, "--" + spec.name) ||
                                  (!spec.flag.empty() && name == "-" + spec.flag));
    });
}

// TCLAP names a rejected argument as it left it: the letters of a group of short switches
// that it matched are replaced by its blank character.
bool namesArgument(const std::string& named, const std::string& argument) {
    if (named.size() != argument.size()) return false;
    for (size_t i = 0; i < named.size(); ++i) {
        if (named[i] != argument[i] && named[i] != TCLAP::Arg::blankChar()) return false;
    }
    return true;
}

// The argument after a sensitive option given without its value is that option's value as it
// was meant, even when the option before took the sensitive option as its own value
// ("--username --password <value>", as an empty shell variable leaves it) and TCLAP then
// rejects the value as an argument of its own.
bool isMeantAsSensitiveValue(const std::string& named, const std::vector<std::string>& arguments,
                             const std::vector<OptionSpec>& options) {
    for (size_t at = 1; at + 1 < arguments.size(); ++at) {
        if (isBareSensitiveOption(arguments[at], options) &&
            namesArgument(named, arguments[at + 1])) {
            return true;
        }
    }
    return false;
}

// The rejected argument TCLAP names, with what may be a secret hidden.
std::string rejectedArgumentText(const std::string& named,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<OptionSpec>& options) {
    if (isMeantAsSensitiveValue(named, arguments, options)) return std::string(named.size(), '*');
    return withoutSecrets(named, options);
}

}  // namespace

struct Parser::Registered {
    size_t index;
    std::variant<TCLAP::SwitchArg*, TCLAP::ValueArg<int32_t>*, TCLAP::ValueArg<std::string>*> arg;
};

std::string optionValueText(const OptionValue& value) {
    if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "True" : "False";
    if (const int32_t* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
    return std::get<std::string>(value);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void filterPlatformArguments(std::vector<std::string>& arguments) {
    std::erase_if(arguments, [](const std::string& a) { return startsWith(a, "-psn_0_"); });
    const auto debugMode =
        std::find(arguments.begin(), arguments.end(), "-NSDocumentRevisionsDebugMode");
    if (debugMode != arguments.end()) {
        const auto last = debugMode + 1 == arguments.end() ? debugMode + 1 : debugMode + 2;
        arguments.erase(debugMode, last);
    }
    std::erase_if(arguments, [](const std::string& a) { return startsWith(a, "-qmljsdebugger="); });
}

Parser::Parser(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
        arguments.emplace_back(argv[i]);
    }
    prepareArguments(std::move(arguments));
}

Parser::Parser(std::vector<std::string> arguments) {
    prepareArguments(std::move(arguments));
}

Parser::~Parser() = default;
Parser::Parser(Parser&&) noexcept = default;
Parser& Parser::operator=(Parser&&) noexcept = default;

void Parser::prepareArguments(std::vector<std::string> arguments) {
    filterPlatformArguments(arguments);
    std::vector<std::string> produced;
    for (const std::string& argument : arguments) {
        if (!rewriteUriArgument(argument, produced)) {
            arguments_.push_back(linkWithoutSecrets(argument));
        }
    }
    arguments_.insert(arguments_.end(), produced.begin(), produced.end());
}

bool Parser::rewriteUriArgument(const std::string& argument, std::vector<std::string>& produced) {
    const std::string_view scheme = app::connectionUriSchemeOf(argument);
    if (scheme.empty()) return false;
    if (scheme == app::kQuillmarVornaUriScheme) {
        connectUri_ = argument;
        LegacyUriResult link =
            parseLegacyUri(argument.substr(scheme.size()), "--address", "--port");
        if (link.error) {
            if (!link.message.empty()) errors_.push_back(link.message);
            return false;  // left for TCLAP, which rejects it
        }
        produced.insert(produced.end(), link.arguments.begin(), link.arguments.end());
        for (const std::string& name : link.options) markGivenByLink(name);
        return true;
    }
    connectUri_ =
        scheme == app::kFileVornaUriScheme ? argument.substr(kFilePrefixLength) : argument;
    connectData_ = cmdline::parseConnectUri(connectUri_, produced, errors_, warnings_);
    if (!produced.empty()) markGivenByLink("connection-broker");
    return true;
}

bool Parser::parse() {
    if (parsed_) return result_;
    parsed_ = true;
    applyConnectData(connectData_, arguments_, errors_, warnings_);
    if (arguments_.empty()) arguments_.emplace_back(kFallbackProgramName);
    bool accepted = true;
    {
        ArgOwners owners;  // outlives the command line, which keeps pointers to them
        TCLAP::CmdLine commandLine("", ' ', "none", false);
        commandLine.setExceptionHandling(false);
        defineOptions(commandLine, owners);
        try {
            // TCLAP ends option parsing at "--" (or "--ignore_rest") through a flag it keeps
            // for the whole process and never clears, so every later parse would skip its
            // options too. The rest is cut off here instead, and TCLAP never sees the "--".
            std::vector<std::string> arguments(arguments_.begin(),
                                               arguments_.begin() + endOfOptions());
            commandLine.parse(arguments);
        } catch (const TCLAP::ArgException& e) {
            // TCLAP's message is "<argument> -- <error>"; it goes to the log.
            static constexpr std::string_view kNamed = "Argument: ";
            const std::string id = e.argId();
            parseErrorText_ =
                startsWith(id, kNamed)
                    ? rejectedArgumentText(id.substr(kNamed.size()), arguments_, options_) +
                          " -- " + reasonWithoutSecrets(e.error(), arguments_, options_)
                    : reasonWithoutSecrets(e.what(), arguments_, options_);
            accepted = false;
        } catch (const std::exception& e) {
            parseErrorText_ = e.what();
            accepted = false;
        }
        collectValues();
        registered_.clear();
    }
    result_ = accepted && errors_.empty();
    return result_;
}

size_t Parser::endOfOptions() const {
    for (size_t at = 1; at < arguments_.size(); ++at) {
        // "--ignore_rest" is TCLAP's long name for "--", and sets the same lasting flag.
        if (arguments_[at] == "--" || arguments_[at] == "--ignore_rest") return at;
        if (takesNextArgument(arguments_[at])) ++at;
    }
    return arguments_.size();
}

bool Parser::takesNextArgument(const std::string& argument) const {
    // As TCLAP reads an option: up to a blank after its first two characters, with a value
    // after that blank; without one the value is the next argument.
    const size_t blank = argument.find(' ');
    if (blank != std::string::npos && blank > 1 && blank + 1 < argument.size()) return false;
    const std::string name = argument.substr(0, blank > 1 ? blank : std::string::npos);
    return std::any_of(options_.begin(), options_.end(), [&](const OptionSpec& spec) {
        return !std::holds_alternative<bool>(spec.defaultValue) &&
               (name == "--" + spec.name || (!spec.flag.empty() && name == "-" + spec.flag));
    });
}

void Parser::collectValues() {
    for (const Registered& entry : registered_) {
        OptionSpec& spec = options_[entry.index];
        std::visit(
            [&spec](auto* arg) {
                if (arg->isSet()) spec.value = OptionValue(arg->getValue());
            },
            entry.arg);
    }
}

void Parser::registerOption(OptionSpec spec, std::unique_ptr<TCLAP::Arg> arg, ArgOwners& owners,
                            TCLAP::CmdLine& commandLine) {
    spec.description = arg->getDescription();
    commandLine.add(*arg);
    owners.push_back(std::move(arg));
    index_.emplace(spec.name, options_.size());
    options_.push_back(std::move(spec));
}

void Parser::addSwitch(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                       const std::string& name, bool defaultValue, const std::string& description,
                       bool visible, bool deprecated, bool sensitive) {
    if (find(name) != nullptr) return;  // the first registration stays
    auto arg = std::make_unique<TCLAP::SwitchArg>(flag, name, description, defaultValue);
    registered_.push_back({options_.size(), arg.get()});
    registerOption(
        {flag, name, description, defaultValue, std::nullopt, visible, deprecated, sensitive},
        std::move(arg), owners, commandLine);
}

void Parser::addText(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                     const std::string& name, const std::string& defaultValue,
                     const std::string& description, bool visible, bool deprecated,
                     bool sensitive) {
    if (find(name) != nullptr) return;  // the first registration stays
    auto arg = std::make_unique<TCLAP::ValueArg<std::string>>(flag, name, description, false,
                                                              defaultValue, "string");
    registered_.push_back({options_.size(), arg.get()});
    registerOption(
        {flag, name, description, defaultValue, std::nullopt, visible, deprecated, sensitive},
        std::move(arg), owners, commandLine);
}

void Parser::addInt(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                    const std::string& name, int32_t defaultValue, const std::string& description,
                    bool visible, bool deprecated, bool sensitive) {
    if (find(name) != nullptr) return;  // the first registration stays
    auto arg = std::make_unique<TCLAP::ValueArg<int32_t>>(flag, name, description, false,
                                                          defaultValue, "integer");
    registered_.push_back({options_.size(), arg.get()});
    registerOption(
        {flag, name, description, defaultValue, std::nullopt, visible, deprecated, sensitive},
        std::move(arg), owners, commandLine);
}

void Parser::addConstrainedText(TCLAP::CmdLine& commandLine, ArgOwners& owners,
                                const std::string& flag, const std::string& name,
                                const std::string& defaultValue, const std::string& description,
                                bool visible, bool deprecated,
                                TCLAP::Constraint<std::string>* constraint, bool sensitive) {
    if (find(name) != nullptr) return;  // the first registration stays
    auto arg = std::make_unique<TCLAP::ValueArg<std::string>>(flag, name, description, false,
                                                              defaultValue, constraint);
    registered_.push_back({options_.size(), arg.get()});
    registerOption(
        {flag, name, description, defaultValue, std::nullopt, visible, deprecated, sensitive},
        std::move(arg), owners, commandLine);
}

OptionSpec* Parser::find(const std::string& name) {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &options_[found->second];
}

const OptionSpec* Parser::find(const std::string& name) const {
    const auto found = index_.find(name);
    return found == index_.end() ? nullptr : &options_[found->second];
}

bool Parser::valueText(const std::string& name, std::string& out, bool onlyIfGiven) const {
    const OptionSpec* spec = find(name);
    if (spec == nullptr) return false;
    out = optionValueText(spec->value.value_or(spec->defaultValue));
    return onlyIfGiven ? spec->value.has_value() : true;
}

bool Parser::getBool(const std::string& name, bool& out, bool onlyIfGiven) const {
    std::string text;
    if (!valueText(name, text, onlyIfGiven)) return false;
    out = text == "True";
    return true;
}

bool Parser::getInt(const std::string& name, int32_t& out, bool onlyIfGiven) const {
    std::string text;
    if (!valueText(name, text, onlyIfGiven)) return false;
    // A text option read as a number (dev-options) fails here with the conversion's own error
    // kinds; its text names the option for the user, not the routine that refused the value.
    try {
        out = std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("The value of " + name + " is not a whole number");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("The value of " + name + " lies outside -2147483648 to 2147483647");
    }
    return true;
}

std::optional<std::string> Parser::getOptionalText(const std::string& name) const {
    std::string text;
    if (!valueText(name, text) || text.empty()) return std::nullopt;
    return text;
}

bool Parser::clearOption(const std::string& name, bool* deprecated) {
    OptionSpec* spec = find(name);
    if (spec == nullptr) return false;
    spec->value.reset();
    forgetLinkOrigin(name);
    if (deprecated != nullptr) *deprecated = spec->deprecated;
    return true;
}

}  // namespace vorna::cmdline
