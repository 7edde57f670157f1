#include "tools/config/config_command.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTextCodec>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "client/app/output_check.h"
#include "client/app/qt_text.h"
#include "platform/control_text.h"
#include "tools/config/ini_line_scan.h"

namespace vorna::tools {
namespace {

constexpr char kApplicationName[] = "solvane_client_config";
constexpr char kApplicationVersion[] = "1.0";
constexpr char kFirstDescription[] = "Used for configuring the Solvane Client application";
constexpr char kCommandDescription[] =
    "\nUsed to create, update, remove, delete the Solvane Client configuration.\n\n"
    "Settings are stored under groups. The most common group is 'General' but there are other "
    "sections for specific functionality of the Solvane Client";
constexpr char kKeyNotFound[] = "Key not found!";
constexpr char kTopLevelHeading[] = "General";
constexpr char kOnlySlashes[] = "A key of slashes alone names a whole group, not a setting";

// Fails with the settings library's own refusal when `name` is empty or holds a slash.
void checkPlainKeyName(const QString& name) {
    app::SettingsKey::checkName(name.toStdString());
}

// The library reads "/", "//", ... as the group it is in, so removing one removes everything.
void checkNamesASetting(const QString& name) {
    if (!name.isEmpty() && name.count(QLatin1Char('/')) == name.size()) {
        throw std::runtime_error(kOnlySlashes);
    }
}

std::string lineText(const QString& path, const IniLineFinding& finding) {
    return path.toStdString() + " line " + std::to_string(finding.line) + " " +
           describeIniLineProblem(finding.problem);
}

// A key as the store wants it: views into strings this object owns.
class OwnedKey {
public:
    OwnedKey(const QString& groupText, const QString& key)
        : group_(groupName(groupText)), name_(key.toStdString()) {}

    // No group, or "general" in any case, is the top level (empty name).
    static std::string groupName(const QString& groupText) {
        return isTopLevel(groupText) ? std::string() : groupText.toStdString();
    }

    app::SettingsKey key() const {
        if (group_.empty()) {
            return app::SettingsKey({}, name_);
        }
        return app::SettingsKey({group_}, name_);
    }

private:
    static bool isTopLevel(const QString& group) {
        return group.isEmpty() || group.compare(QLatin1String("general"), Qt::CaseInsensitive) == 0;
    }

    std::string group_;
    std::string name_;
};

std::string valueOrNotFound(const app::SettingsManager& store, const std::string& group,
                            const std::string& key) {
    const app::SettingsKey settingsKey =
        group.empty() ? app::SettingsKey({}, key) : app::SettingsKey({group}, key);
    return store.getString(settingsKey).value_or(kKeyNotFound);
}

std::string groupHeading(const std::string& group) {
    return group.empty() ? kTopLevelHeading : group;
}

// Strict UTF-8 decoding: the codec counts what it had to replace. A byte-order mark at the
// start is a character of the argument, not a mark to drop.
QString decodeArgument(int index, const char* argument) {
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull | QTextCodec::IgnoreHeader);
    const QString text = QTextCodec::codecForMib(106)->toUnicode(
        argument, static_cast<int>(std::strlen(argument)), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0) {
        throw std::runtime_error("Argument " + std::to_string(index) + " is not UTF-8 text");
    }
    return text;
}

// True when a folder on the way to `path` is one this account may not enter: whether the file
// is there is then hidden, and the library reads none, as it would for a file it cannot open.
bool behindClosedFolder(const QString& path) {
    std::error_code looked;
    const std::filesystem::file_status seen =
        std::filesystem::status(QFile::encodeName(path).toStdString(), looked);
    return seen.type() == std::filesystem::file_type::none &&
           looked == std::errc::permission_denied;
}

}  // namespace

ConfigCommand::ConfigCommand(app::SettingsManager& store, ListingFunction listing,
                             QStringList arguments, std::ostream& out, std::ostream& err)
    : store_(store),
      listing_(std::move(listing)),
      arguments_(std::move(arguments)),
      out_(out),
      err_(err) {}

void ConfigCommand::checkUserFileCanBeRead() const {
    // The library takes a file it cannot open (no read rights, a folder in its place) for one
    // without settings, and would show the fall-back values or none at all. Its read may have
    // failed when this open does not (the process was out of descriptors for a moment): a
    // handle of the file alone reads it again into the copy the store's handle shares, since
    // no read of it succeeded yet, and reports on that file only (the store's handle counts
    // the fall-back files' problems too).
    const QString path = store_.userFileName();
    if (behindClosedFolder(path)) {
        throw std::runtime_error("Cannot read the settings file " + path.toStdString());
    }
    QFile file(path);
    if (QFileInfo::exists(path) &&
        (!file.open(QIODevice::ReadOnly) ||
         QSettings(path, QSettings::IniFormat).status() == QSettings::AccessError)) {
        throw std::runtime_error("Cannot read the settings file " + path.toStdString());
    }
}

void ConfigCommand::checkUserFileCanBeRewritten() const {
    const QString path = store_.userFileName();
    // The library would find nothing to change in a file it cannot read, and report success.
    if (behindClosedFolder(path)) {
        throw std::runtime_error("Cannot write the settings file " + path.toStdString());
    }
    if (QFileInfo(path).isSymLink()) {
        throw std::runtime_error("The settings file " + path.toStdString() +
                                 " is a symbolic link; the tool does not write through it");
    }
    // The findings come in line order: the first is the one reported.
    if (const std::vector<IniLineFinding> findings = scanIniFile(path); !findings.empty()) {
        throw std::runtime_error("Refusing to rewrite " + lineText(path, findings.front()) +
                                 "; edit the file by hand");
    }
}

CommandResult ConfigCommand::runConfigCommand(QCommandLineParser& parser) {
    if (arguments_.isEmpty()) {
        return {CommandKind::NoArguments, 1};
    }
    parser.setApplicationDescription(QString::fromUtf8(kCommandDescription));
    parser.addOption({{"l", "list"}, "Shows the defaults for the Solvane Client"});
    parser.addOption({{"rm", "remove"}, "Removes a setting from the application defaults", "key"});
    parser.addOption(
        {"info", "Displays the location where the Solvane client defaults are loaded from"});
    parser.addOption(
        {"group", "A group is a collection of settings under a given key", "group", QString()});
    parser.addPositionalArgument("key",
                                 "Prints the current value of the config key or updates the config "
                                 "key if specified with a value",
                                 "[key [value]]");
    static_cast<void>(parser.parse(arguments_));  // unknown options and missing values are ignored

    const QString group = parser.value("group");
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet("remove") && !parser.value("remove").isEmpty()) {
        return {CommandKind::Remove, removeConfigValue(group, parser.value("remove"))};
    }
    if (parser.isSet("list")) {
        checkUserFileCanBeRead();
        listing_(*this);
        return {CommandKind::List, 0};
    }
    if (parser.isSet("info")) {
        return {CommandKind::Info, printConfigSources()};
    }
    if (positional.isEmpty()) {
        return {CommandKind::None, 0};
    }
    if (positional.size() == 1) {
        return {CommandKind::Print, printConfigValue(group, positional[0])};
    }
    return {CommandKind::Set, setConfigValue(group, positional[0], positional[1])};
}

int ConfigCommand::printConfigValue(const QString& group, const QString& key) {
    const OwnedKey owned(group, key);
    checkUserFileCanBeRead();
    out_ << store_.getString(owned.key()).value_or(kKeyNotFound) << '\n';
    return 0;
}

int ConfigCommand::setConfigValue(const QString& group, const QString& key, const QString& value) {
    out_ << "Set the value of " << group.toStdString() << "::" << key.toStdString() << " to "
         << value.toStdString() << '\n';
    out_.flush();  // the confirmation shows even when the key turns out to be malformed
    const OwnedKey owned(group, key);
    // A slash would store into a group below the one named, which no listing shows.
    checkPlainKeyName(key);
    checkUserFileCanBeRewritten();
    store_.setValue(owned.key(), value.toStdString());
    store_.writeUserFileNow();
    return 0;
}

int ConfigCommand::removeConfigValue(const QString& group, const QString& key) {
    // Removal takes the names as they are: a group path or an absent key is no error.
    checkNamesASetting(key);
    const std::string groupName = OwnedKey::groupName(group);
    const std::string keyName = key.toStdString();
    checkUserFileCanBeRewritten();
    store_.removeInGroup(groupName, keyName.c_str());
    store_.writeUserFileNow();
    return 0;
}

int ConfigCommand::printConfigSources() {
    const std::string user = store_.userFileName().toStdString();
    out_ << "Available sources from:\n\n  1. (user) " << user << "\n  2. (system) "
         << app::SettingsManager::systemFileName().toStdString() << "\n\n"
         << "Will write to: " << user << '\n';
    return 0;
}

namespace {

// The value of a listed key; a key the store cannot look up is skipped and named on `err`.
std::optional<std::string> listedValue(ConfigCommand& command, const std::string& group,
                                       const std::string& key) {
    try {
        return valueOrNotFound(command.store(), group, key);
    } catch (const std::exception& e) {
        // The names come from the file: their control characters are shown, not obeyed.
        command.err() << "Skipped the setting \"" << platform::terminalText(key) << "\" in ["
                      << platform::terminalText(groupHeading(group)) << "]: " << e.what() << '\n';
        return std::nullopt;
    }
}

// Names the lines of the user file that the library cannot read (they are missing from the
// listing).
void nameUnreadableLines(ConfigCommand& command) {
    const QString path = command.store().userFileName();
    for (const IniLineFinding& finding : scanIniFile(path)) {
        if (isUnreadable(finding.problem)) {
            command.err() << "Skipped " << lineText(path, finding) << '\n';
        }
    }
}

// A group is a member of the JSON top level, so a top-level setting of the same name (which
// the library keeps apart) gives way to it; the listing names what it no longer shows.
void addGroupToJsonRoot(ConfigCommand& command, QJsonObject& root, const std::string& group,
                        const QJsonObject& section) {
    const QString name = app::toQString(group);
    if (root.contains(name)) {
        command.err() << "Skipped the setting \"" << platform::terminalText(group) << "\" in ["
                      << kTopLevelHeading
                      << "]: the group of that name takes its place in the JSON listing\n";
    }
    root.insert(name, section);
}

}  // namespace

void dumpConfig(ConfigCommand& command, const KeyFilter& hidden) {
    bool first = true;
    for (const auto& [group, keys] : command.store().listKeys()) {
        command.out() << (first ? "" : "\n") << '[' << groupHeading(group) << "]\n";
        first = false;
        for (const std::string& key : keys) {
            if (hidden(key)) {
                continue;
            }
            if (const auto value = listedValue(command, group, key)) {
                command.out() << key << '=' << *value << '\n';
            }
        }
    }
    nameUnreadableLines(command);
}

void dumpConfigJson(ConfigCommand& command, const KeyFilter& hidden) {
    QJsonObject root;
    for (const auto& [group, keys] : command.store().listKeys()) {
        if (keys.empty()) {
            continue;
        }
        QJsonObject section;
        QJsonObject& target = group.empty() ? root : section;
        for (const std::string& key : keys) {
            if (hidden(key)) {
                continue;
            }
            if (const auto value = listedValue(command, group, key)) {
                target.insert(app::toQString(key), app::toQString(*value));
            }
        }
        if (!group.empty()) {
            addGroupToJsonRoot(command, root, group, section);
        }
    }
    // The writer's indented form (which ends its last line itself), then one more line end.
    command.out() << QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString() << '\n';
    nameUnreadableLines(command);
}

namespace {

int runCommands(const QStringList& arguments, const app::SettingsOptions& options,
                std::ostream& out, std::ostream& err) {
    try {
        QCoreApplication::setApplicationName(kApplicationName);
        QCoreApplication::setApplicationVersion(kApplicationVersion);
        QCommandLineParser parser;
        parser.setSingleDashWordOptionMode(
            QCommandLineParser::ParseAsLongOptions);  // "-rm" is one option
        parser.setApplicationDescription(QString::fromUtf8(kFirstDescription));
        parser.addOption({"json", "Change output format to json"});
        parser.addOption(
            {"disable-filter",
             "List everything the configuration system knows about not performing any filtering"});
        const QCommandLineOption help = parser.addHelpOption();
        const QCommandLineOption version = parser.addVersionOption();
        static_cast<void>(parser.parse(arguments));

        // The listings show every key, with or without "disable-filter".
        const KeyFilter hidesNothing = [](std::string_view) { return false; };
        ListingFunction listing;
        if (parser.isSet("json")) {
            listing = [hidesNothing](ConfigCommand& c) { dumpConfigJson(c, hidesNothing); };
        } else {
            listing = [hidesNothing](ConfigCommand& c) { dumpConfig(c, hidesNothing); };
        }

        app::SettingsManager store(options);
        ConfigCommand command(store, std::move(listing), arguments, out, err);
        if (parser.isSet(version)) {
            out << kApplicationName << ' ' << kApplicationVersion << '\n';
            return 0;
        }
        const bool helpRequested = parser.isSet(help);
        const CommandResult result = command.runConfigCommand(parser);
        if (result.kind == CommandKind::NoArguments) {
            return 1;
        }
        if (helpRequested || result.kind == CommandKind::None) {
            out << parser.helpText().toStdString();
            return 0;
        }
        return result.exitCode;
    } catch (const std::exception& e) {
        out.flush();
        err << "Fatal error: " << e.what() << '\n';
        return 1;
    }
}

}  // namespace

int runConfigTool(const QStringList& arguments, const app::SettingsOptions& options,
                  std::ostream& out, std::ostream& err) {
    const int code = runCommands(arguments, options, out, err);
    // What the tool prints is what its callers read: a listing kept as a file, a value taken
    // by a script. Output that never got out fails the run, whatever the command did.
    if (const std::string failure = app::outputFailure(out); !failure.empty()) {
        err << "Fatal error: " << failure << '\n';
        return 1;
    }
    return code;
}

int runConfigTool(int argc, const char* const* argv, const app::SettingsOptions& options,
                  std::ostream& out, std::ostream& err) {
    QStringList arguments;
    try {
        for (int i = 0; i < argc && argv[i]; ++i) {
            // The program path only says how the tool was started and is never stored: a folder
            // whose name is not UTF-8 must not stop every command.
            arguments.append(i == 0 ? QFile::decodeName(argv[i]) : decodeArgument(i, argv[i]));
        }
    } catch (const std::exception& e) {
        err << "Fatal error: " << e.what() << '\n';
        return 1;
    }
    return runConfigTool(arguments, options, out, err);
}

}  // namespace vorna::tools
