#pragma once
// The client program's command-line parser: drops the arguments a platform or debugger adds,
// turns connection URIs into ordinary options, hands the list to TCLAP and keeps what TCLAP
// found in an option map read through typed accessors. The option table and the handling of
// the connect token's claims come from the derived OptionList.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace TCLAP {
class Arg;
class CmdLine;
template <typename T>
class Constraint;
}  // namespace TCLAP

namespace vorna::cmdline {

using OptionValue = std::variant<bool, int32_t, std::string>;

struct OptionSpec {
    std::string flag;  // empty or the one-letter short name
    std::string name;  // the long name
    std::string description;
    OptionValue defaultValue;
    std::optional<OptionValue> value;  // present once the option was given
    bool visible = true;
    bool deprecated = false;
    bool sensitive = false;
};

// "True"/"False", a decimal number, or the text itself.
std::string optionValueText(const OptionValue& value);
// The lines of a text split at line feeds; a last line without one is kept, "" gives none.
std::vector<std::string> splitLines(const std::string& text);

class Parser {
public:
    Parser(int argc, const char* const* argv);
    explicit Parser(std::vector<std::string> arguments);
    virtual ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    Parser(Parser&&) noexcept;
    Parser& operator=(Parser&&) noexcept;

    // True when TCLAP accepted the arguments and no URI or token error was recorded. Runs
    // once; later calls give the first result.
    bool parse();

    const std::string& parseErrorText() const { return parseErrorText_; }
    const std::string& connectUri() const { return connectUri_; }
    const std::vector<std::string>& errors() const { return errors_; }
    const std::vector<std::string>& warnings() const { return warnings_; }
    const std::vector<std::string>& arguments() const { return arguments_; }

    // Typed reads of the current value (given, else default). False when no option has the
    // name, or, with onlyIfGiven, when it was not given; the out value is then untouched.
    bool valueText(const std::string& name, std::string& out, bool onlyIfGiven = false) const;
    bool getBool(const std::string& name, bool& out, bool onlyIfGiven = false) const;
    // Reads like std::stoi and throws the same kinds of error, with a text that names the option.
    bool getInt(const std::string& name, int32_t& out, bool onlyIfGiven = false) const;
    std::optional<std::string> getOptionalText(const std::string& name) const;
    // Drops the given value; false when no option has the name.
    bool clearOption(const std::string& name, bool* deprecated = nullptr);

    // True when the option's value came from a connection URI or a connect token. Such values
    // are not verified, so they apply to this run only and are never stored.
    bool givenByLink(const std::string& name) const { return linkOptions_.count(name) != 0; }

    const std::vector<OptionSpec>& options() const { return options_; }

protected:
    using ArgOwners = std::vector<std::unique_ptr<TCLAP::Arg>>;

    virtual void defineOptions(TCLAP::CmdLine& commandLine, ArgOwners& owners) = 0;
    // Turns the connect token into options appended to the argument list.
    virtual void applyConnectData(const std::string& data, std::vector<std::string>& arguments,
                                  std::vector<std::string>& errors,
                                  std::vector<std::string>& warnings) = 0;

    void addSwitch(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                   const std::string& name, bool defaultValue, const std::string& description,
                   bool visible, bool deprecated, bool sensitive);
    void addText(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                 const std::string& name, const std::string& defaultValue,
                 const std::string& description, bool visible, bool deprecated, bool sensitive);
    void addInt(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                const std::string& name, int32_t defaultValue, const std::string& description,
                bool visible, bool deprecated, bool sensitive);
    void addConstrainedText(TCLAP::CmdLine& commandLine, ArgOwners& owners, const std::string& flag,
                            const std::string& name, const std::string& defaultValue,
                            const std::string& description, bool visible, bool deprecated,
                            TCLAP::Constraint<std::string>* constraint, bool sensitive);

    OptionSpec* find(const std::string& name);
    const OptionSpec* find(const std::string& name) const;
    std::vector<OptionSpec>& mutableOptions() { return options_; }
    void markGivenByLink(const std::string& name) { linkOptions_.insert(name); }
    void forgetLinkOrigin(const std::string& name) { linkOptions_.erase(name); }

private:
    struct Registered;

    void prepareArguments(std::vector<std::string> arguments);
    bool rewriteUriArgument(const std::string& argument, std::vector<std::string>& produced);
    void registerOption(OptionSpec spec, std::unique_ptr<TCLAP::Arg> arg, ArgOwners& owners,
                        TCLAP::CmdLine& commandLine);
    // The "--" (or "--ignore_rest") that ends the options, as TCLAP finds it: the first one
    // that is not the value of the option before it; the argument count when there is none.
    size_t endOfOptions() const;
    bool takesNextArgument(const std::string& argument) const;
    void collectValues();

    std::string parseErrorText_;
    std::vector<OptionSpec> options_;                // in registration order
    std::unordered_map<std::string, size_t> index_;  // long name -> options_
    std::vector<std::string> arguments_;
    std::string connectUri_;
    std::vector<std::string> errors_;
    std::vector<std::string> warnings_;
    std::string connectData_;
    std::set<std::string> linkOptions_;
    std::vector<Registered> registered_;  // the TCLAP arguments while parse() runs
    bool parsed_ = false;
    bool result_ = false;
};

// Drops "-psn_0_*", the first "-NSDocumentRevisionsDebugMode" with its value and
// "-qmljsdebugger=*" arguments.
void filterPlatformArguments(std::vector<std::string>& arguments);

}  // namespace vorna::cmdline
