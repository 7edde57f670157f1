#pragma once
// The command-line front end of the settings store: list, info, print, set and remove.

#include <QCommandLineParser>
#include <QStringList>
#include <functional>
#include <ostream>
#include <string_view>

#include "client/app/settings_manager.h"

namespace vorna::tools {

enum class CommandKind { Info, List, Set, Print, Remove, None, NoArguments };

struct CommandResult {
    CommandKind kind;
    int exitCode;
};

// Says whether a key is hidden from listings.
using KeyFilter = std::function<bool(std::string_view key)>;

class ConfigCommand;
using ListingFunction = std::function<void(ConfigCommand&)>;

class ConfigCommand {
public:
    // Results go to `out`; notes on what a listing had to skip go to `err`.
    ConfigCommand(app::SettingsManager& store, ListingFunction listing, QStringList arguments,
                  std::ostream& out, std::ostream& err);

    // Adds the command options to the parser, parses the stored arguments again, runs one command.
    CommandResult runConfigCommand(QCommandLineParser& parser);

    int printConfigValue(const QString& group, const QString& key);
    int setConfigValue(const QString& group, const QString& key, const QString& value);
    int removeConfigValue(const QString& group, const QString& key);
    int printConfigSources();

    app::SettingsManager& store() { return store_; }
    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }

private:
    // Throws when the user file is there but cannot be read: what it holds is unknown.
    void checkUserFileCanBeRead() const;
    // Throws when a write would go through a symbolic link or lose lines of a hand-edited file.
    void checkUserFileCanBeRewritten() const;

    app::SettingsManager& store_;
    ListingFunction listing_;
    QStringList arguments_;
    std::ostream& out_;
    std::ostream& err_;
};

// The listing functions: "[group]" sections of key=value lines, or one indented JSON object.
void dumpConfig(ConfigCommand& command, const KeyFilter& hidden);
void dumpConfigJson(ConfigCommand& command, const KeyFilter& hidden);

// The whole program; returns its exit code, 1 as well when `out` could not take what was
// written to it. Settings files come from `options`.
int runConfigTool(const QStringList& arguments, const app::SettingsOptions& options,
                  std::ostream& out, std::ostream& err);
// The same from the raw argument vector, each argument after the program path read as UTF-8:
// an argument that is not UTF-8 text is a fatal error, never a silently replaced character.
int runConfigTool(int argc, const char* const* argv, const app::SettingsOptions& options,
                  std::ostream& out, std::ostream& err);

}  // namespace vorna::tools
