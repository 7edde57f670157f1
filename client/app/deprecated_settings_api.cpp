#include "client/app/deprecated_settings_api.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/app/settings_constants.h"
#include "client/app/settings_file_write.h"
#include "client/app/settings_lock_cleanup.h"
#include "client/app/settings_number.h"
#include "client/app/settings_system_copy.h"
#include "client/app/settings_variant_check.h"
#include "client/app/window_frame_metrics.h"
#include "core/api/vorna_client_env.h"
#include "core/runtime/quil_result.h"

namespace vorna::app {
namespace {

// What a path (or the link at it) leads to when it is a named pipe or a device; empty otherwise.
std::string specialFileKind(const QString& path) {
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return "";
    }
    if (S_ISFIFO(status.st_mode)) {
        return "a named pipe";
    }
    return S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device" : "";
}

// A named pipe in a settings file's place (or a link to one) holds every read of it until
// something writes into the pipe: the library's, and so the whole program, would wait for ever.
// A device is no file of settings either: one such as /dev/zero reads without end (up to the
// library's limit of 2 GiB), and the writes replace the device a link leads to with a file.
void refuseSpecialFile(const QString& path) {
    if (!specialFileKind(path).empty()) {
        throw std::runtime_error("Cannot read the settings file " + path.toStdString());
    }
}

// The library's lock reads the lock file it finds before it takes it over, and a pipe there holds
// that read the same way (a device that reads without end, too). A lock is taken for each file that
// is there (the check below) and for each file the store writes (the lock-file clean-up and every
// write), whether there or not; only the writes wait for the lock file to go.
void refuseUnusableLock(const QString& path, bool written) {
    const QString lockPath = path + QStringLiteral(".lock");
    std::string problem;
    if (const std::string kind = specialFileKind(lockPath);
        (written || QFile::exists(path)) && !kind.empty()) {
        problem = "is " + kind;
    } else if (written) {
        problem = settingsLockFileProblem(lockPath);
    }
    if (!problem.empty()) {
        throw std::runtime_error("Cannot lock the settings file " + path.toStdString() +
                                 ": its lock file " + problem);
    }
}

// False when the file keeps values the library cannot read safely (see the settings check).
bool checkBeforeReading(const QString& path, bool written, const SettingsLogSink& log,
                        const SettingsLockTry& lock) {
    refuseSpecialFile(path);
    refuseUnusableLock(path, written);
    return dropUnreadableVariantLines(path, log, lock);
}

// The files a handle reads, in the library's order: its own, the organisation's beside it and,
// for a per-user handle, the system-wide pair it falls back to.
std::vector<QString> filesRead(const SettingsPaths& paths, QSettings::Scope scope,
                               const char* application) {
    const QString organization = QString::fromUtf8(settings::kOrganization);
    const QString file = organization + '/' + QString::fromUtf8(application) + ".ini";
    const QString organizationFile = organization + ".ini";
    std::vector<QString> dirs{paths.systemDir};
    if (scope == QSettings::UserScope) {
        dirs.insert(dirs.begin(), paths.userDir);
    }
    std::vector<QString> files;
    for (const QString& dir : dirs) {
        files.push_back(dir + '/' + file);
        files.push_back(dir + '/' + organizationFile);
    }
    return files;
}

// Reads every file as empty and writes none: a read-only handle keeps its file's name while
// the library never parses the file.
QSettings::Format readNothingFormat() {
    static const QSettings::Format format = QSettings::registerFormat(
        QStringLiteral("ini"), [](QIODevice&, QSettings::SettingsMap&) { return true; },
        [](QIODevice&, const QSettings::SettingsMap&) { return false; });
    return format;
}

void logNotRead(const SettingsLogSink& log, const QString& damaged, const std::string& instead) {
    if (log) {
        log(SettingsLogLevel::Error, QUIL_ERR_FAILURE,
            "The settings file " + damaged.toStdString() +
                " holds values that cannot be read and cannot be removed; " + instead);
    }
}

constexpr std::pair<QSettings::Scope, const char*> kHandles[] = {
    {QSettings::UserScope, settings::kUserApplication},
    {QSettings::SystemScope, settings::kDeviceApplication},
    {QSettings::UserScope, settings::kConnectionInfoApplication},
};

void addOnce(std::vector<QString>& files, const QString& file) {
    if (std::find(files.begin(), files.end(), file) == files.end()) {
        files.push_back(file);
    }
}

bool contains(const std::vector<QString>& files, const QString& file) {
    return std::find(files.begin(), files.end(), file) != files.end();
}

// Each file the store's handles read is checked once, before any handle exists: the library
// reads a file's stored variants on the first look-up of any key in its section. Returns the
// files that keep such values (the check could not repair them).
std::vector<QString> checkFilesRead(const SettingsPaths& paths, const SettingsLogSink& log,
                                    const SettingsLockTry& lock, const SettingsWait& wait) {
    std::vector<QString> files;
    std::vector<QString> written;  // the per-user handles' own files
    for (const auto& [scope, application] : kHandles) {
        const std::vector<QString> read = filesRead(paths, scope, application);
        if (scope == QSettings::UserScope) {
            addOnce(written, read.front());
        }
        for (const QString& file : read) {
            addOnce(files, file);
        }
    }
    runOwnerlessLockRemovalOnce([&] {
        for (const QString& file : written) {
            removeOwnerlessSettingsLockFile(file, log, wait);
        }
    });
    std::vector<QString> unreadable;
    for (const QString& file : files) {
        if (!checkBeforeReading(file, contains(written, file), log, lock)) {
            unreadable.push_back(file);
        }
    }
    return unreadable;
}

std::string joined(const std::vector<QString>& files) {
    std::string text;
    for (const QString& file : files) {
        text += (text.empty() ? "" : ", ") + file.toStdString();
    }
    return text;
}

// System-wide files the check could not repair (for every user who may not write their folder)
// are read for this run from a cleaned copy of all the system-wide files the handles read, and
// leave `unreadable`. Null when none is damaged, or when no copy can be made: the handles then
// leave the damaged files out (see openIni).
std::unique_ptr<CleanedSystemCopy> readSystemFilesFromACleanedCopy(const SettingsPaths& paths,
                                                                   std::vector<QString>& unreadable,
                                                                   const SettingsLogSink& log) {
    // One folder for both: its files are the user's own too, which must never be left unread
    // behind a copy.
    if (QDir::cleanPath(paths.systemDir) == QDir::cleanPath(paths.userDir)) {
        return nullptr;
    }
    std::vector<QString> systemFiles;
    for (const auto& [scope, application] : kHandles) {
        for (const QString& file : filesRead(paths, QSettings::SystemScope, application)) {
            addOnce(systemFiles, file);
        }
    }
    std::vector<QString> damaged;
    std::vector<QString> relative;
    for (const QString& file : systemFiles) {
        if (contains(unreadable, file)) {
            damaged.push_back(file);
        }
        relative.push_back(file.mid(paths.systemDir.size() + 1));
    }
    if (damaged.empty()) {
        return nullptr;
    }
    auto copy = std::make_unique<CleanedSystemCopy>(paths.systemDir, relative);
    const std::string names = joined(damaged);
    if (!copy->isValid()) {
        logNotRead(log, QString::fromStdString(names), "no copy without them can be made");
        return nullptr;
    }
    if (log) {
        log(SettingsLogLevel::Error, QUIL_ERR_FAILURE,
            "The settings files " + names +
                " hold values that cannot be read and cannot be removed; a copy without them is "
                "read for this run from " +
                copy->path().toStdString());
    }
    unreadable.erase(std::remove_if(unreadable.begin(), unreadable.end(),
                                    [&](const QString& file) { return contains(damaged, file); }),
                     unreadable.end());
    return copy;
}

// A file that keeps unreadable values is never handed to the library: a fall-back file is left
// out with the handle's fall-back search; the read-only device file reads as empty; a per-user
// file, which the store writes, ends the start-up as an unreadable file does.
std::unique_ptr<QSettings> openIni(const SettingsPaths& paths, QSettings::Scope scope,
                                   const char* application, const SettingsLogSink& log,
                                   const std::vector<QString>& unreadableFiles) {
    const std::vector<QString> files = filesRead(paths, scope, application);
    std::vector<QString> unreadable;
    for (const QString& file : files) {
        if (contains(unreadableFiles, file)) {
            unreadable.push_back(file);
        }
    }
    const QString& own = files.front();
    if (!unreadable.empty() && unreadable.front() == own) {
        if (scope == QSettings::UserScope) {
            throw std::runtime_error("Cannot read the settings file " + own.toStdString());
        }
        logNotRead(log, own, "it is not read");
        return std::make_unique<QSettings>(own, readNothingFormat());
    }
    // The per-user files are written: never cut short by a disk that fills up meanwhile.
    std::unique_ptr<QSettings> handle =
        scope == QSettings::UserScope
            ? std::make_unique<WholeFileSettings>(QSettings::IniFormat, scope,
                                                  settings::kOrganization, application)
            : std::make_unique<QSettings>(QSettings::IniFormat, scope, settings::kOrganization,
                                          application);
    if (scope == QSettings::UserScope) {
        // Made here, before the library makes them as the mask allows; what cannot be made
        // fails the first write, as it did.
        makeUserSettingsFile(handle->fileName());
    }
    if (!unreadable.empty()) {
        handle->setFallbacksEnabled(false);
    }
    for (const QString& file : unreadable) {
        logNotRead(log, file, handle->fileName().toStdString() + " is read without its fall-backs");
    }
    return handle;
}

SettingsWait waitOrSleep(const SettingsWait& wait) {
    if (wait) {
        return wait;
    }
    return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

SettingsPaths preparePaths(const SettingsPaths& requested) {
    SettingsPaths paths = resolveSettingsPaths(requested);
    applySettingsPaths(paths);
    return paths;
}

const char* trueFalse(bool value) {
    return value ? "True" : "False";
}
const char* persistentlyWord(bool persistently) {
    return persistently ? "persistently" : "";
}

// Stream extraction: leading blanks skipped, a text without a leading number gives 0, and a
// number past 32 bits gives the largest one (then clamped as too large, not taken for none).
uint32_t leadingUnsigned(const QString& text) {
    std::istringstream in(text.toStdString());
    uint32_t value = 0;
    in >> value;
    return value;
}

// A list of exactly two texts as integers (a text that does not convert gives 0).
std::optional<std::pair<int, int>> twoInts(const QVariant& stored) {
    if (stored.type() != QVariant::StringList) {
        return std::nullopt;
    }
    const QStringList list = stored.toStringList();
    if (list.size() != 2) {
        return std::nullopt;
    }
    return std::make_pair(list[0].toInt(), list[1].toInt());
}

// The INI reader splits an unquoted text at its commas; put such a value back together.
std::string storedText(const QVariant& stored) {
    if (stored.type() == QVariant::StringList) {
        return stored.toStringList().join(QLatin1Char(',')).toStdString();
    }
    return stored.toString().toStdString();
}

std::vector<std::string> splitKeepingEmpty(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// The standard conversion (blanks and a 0x prefix accepted, stops at the first non-digit),
// limited to 32 bits; throws with the conversion's own text. The conversion negates what
// follows a minus sign in 64 bits, so a negative number lands within 32 bits only from a
// magnitude far past them (-ffffffffffffffff reads 1): a negative number is out of range too.
uint32_t hexField(const std::string& text) {
    const unsigned long value = std::stoul(text, nullptr, 16);
    const bool negative = text.find('-') < text.find_first_of("0123456789abcdefABCDEF");
    if (value > std::numeric_limits<uint32_t>::max() || (negative && value != 0)) {
        throw std::out_of_range("stoul");
    }
    return static_cast<uint32_t>(value);
}

VidPid parseBlockListEntry(const std::string& entry) {
    const std::vector<std::string> fields = splitKeepingEmpty(entry, ',');
    if (fields.size() != 2) {
        throw std::invalid_argument("Malformed input");
    }
    return {hexField(fields[0]), hexField(fields[1])};
}

int32_t coreLibraryLookup(const char* name, uint32_t* value) {
    return vorna_client_env_get_uint_by_name(name, value);
}

}  // namespace

DeprecatedSettingsAPI::DeprecatedSettingsAPI(SettingsOptions options)
    : paths_(preparePaths(options.paths)),
      log_(std::move(options.log)),
      coreConfig_(options.coreConfig ? std::move(options.coreConfig)
                                     : CoreConfigLookup(coreLibraryLookup)),
      productType_(options.productType ? *options.productType
                                       : QSysInfo::productType().toStdString()),
      platformDefaults_(std::any_of(std::begin(settings::kPlatformDefaultProductTypes),
                                    std::end(settings::kPlatformDefaultProductTypes),
                                    [this](const char* type) { return productType_ == type; })),
      windowModeResolutionDefault_(settings::kDefaultWindowModeWidth,
                                   settings::kDefaultWindowModeHeight),
      unreadable_(checkFilesRead(paths_, log_, options.lock, waitOrSleep(options.wait))),
      systemCopy_(readSystemFilesFromACleanedCopy(paths_, unreadable_, log_)),
      user_(openIni(paths_, QSettings::UserScope, settings::kUserApplication, log_, unreadable_)),
      device_(
          openIni(paths_, QSettings::SystemScope, settings::kDeviceApplication, log_, unreadable_)),
      connectionInfo_(openIni(paths_, QSettings::UserScope, settings::kConnectionInfoApplication,
                              log_, unreadable_)),
      history_(connectionInfo_, historyHooks()) {
    logPlatformDefaults();
    log(SettingsLogLevel::Info, QUIL_OK,
        fmt::format("{} = {}", settings::kHighPerfClientWindowedModeKey,
                    getHighPerfClientWindowedMode()));
}

DeprecatedSettingsAPI::~DeprecatedSettingsAPI() = default;

ConnectionHistoryHooks DeprecatedSettingsAPI::historyHooks() {
    ConnectionHistoryHooks hooks;
    hooks.log = log_;
    hooks.desktopResolution = [this](uint32_t* width, uint32_t* height) {
        return getDesktopResolution(width, height);
    };
    hooks.windowFrameHeight = windowFrameHeight;
    return hooks;
}

void DeprecatedSettingsAPI::log(SettingsLogLevel level, int code, const std::string& text) const {
    if (log_) {
        log_(level, code, text);
    }
}

void DeprecatedSettingsAPI::logPlatformDefaults() const {
    if (!platformDefaults_) {
        return;
    }
    for (const char* format :
         {"OpenGL enabled by default for {}", "ZAzezu View Broker enabled by default for {}",
          "StartWindowed enabled by default for {}"}) {
        log(SettingsLogLevel::Info, QUIL_OK, fmt::format(fmt::runtime(format), productType_));
    }
}

bool DeprecatedSettingsAPI::readBool(const char* key, bool fallback) const {
    return user_->value(key, fallback).toBool();
}

bool DeprecatedSettingsAPI::readIntFlag(const char* key, int fallback) const {
    return settingsInt(user_->value(key, fallback)) != 0;
}

// --- connection history --------------------------------------------------------------------

QStringList DeprecatedSettingsAPI::getMruServers() const {
    return history_.getMruServers();
}

bool DeprecatedSettingsAPI::setMruServers(const QStringList& servers) {
    return history_.setMruServers(servers);
}

std::pair<QString, QString> DeprecatedSettingsAPI::getMruDomainLoginDetails() const {
    return history_.getMruDomainLoginDetails();
}

bool DeprecatedSettingsAPI::setMruDomainLoginDetails(const std::pair<QString, QString>& details) {
    return history_.setMruDomainLoginDetails(details);
}

void DeprecatedSettingsAPI::replaceSavedConnection(const SavedConnection& oldRecord,
                                                   const SavedConnection& newRecord) {
    // Through this object's own list operations, so that a derived store's versions apply.
    const SavedConnectionsUpdate update = history_.lockSavedConnections();
    auto connections = readSavedConnections();
    ConnectionHistory::replaceIn(connections, oldRecord, newRecord);
    writeSavedConnections(connections);
}

void DeprecatedSettingsAPI::writeSavedConnections(const std::vector<SavedConnection>& connections) {
    history_.writeSavedConnections(connections);
}

std::vector<SavedConnection> DeprecatedSettingsAPI::readSavedConnections() const {
    return history_.readSavedConnections();
}

WindowState DeprecatedSettingsAPI::getWindowState() const {
    return history_.getWindowState();
}

void DeprecatedSettingsAPI::setWindowState(const WindowState& state) {
    history_.setWindowState(state);
}

void DeprecatedSettingsAPI::saveDesktopLayout(const SavedDesktopLayout& layout) {
    history_.saveDesktopLayout(layout, [this] { return getDesktopLayout(); });
}

SavedDesktopLayout DeprecatedSettingsAPI::getDesktopLayout() const {
    return history_.getDesktopLayout();
}

// --- connection and start-up choices -------------------------------------------------------

int DeprecatedSettingsAPI::getSecurityMode() const {
    const int mode =
        settingsInt(user_->value(settings::kSecurityModeKey, settings::kSecurityModeUnset));
    return mode >= 0 && mode <= settings::kMaxSecurityMode ? mode : settings::kSecurityModeUnset;
}

int DeprecatedSettingsAPI::getStoredSecurityMode() const {
    return DeprecatedSettingsAPI::getSecurityMode();
}

bool DeprecatedSettingsAPI::getSkipDesktopList() const {
    return readBool(settings::kSkipDesktopListKey, true);
}

bool DeprecatedSettingsAPI::getEnableDirectConnectOnly() const {
    return readIntFlag(settings::kEnableDirectConnectOnlyKey, 0);
}

bool DeprecatedSettingsAPI::getEnableZazezuView() const {
    return readBool(settings::kEnableZazezuViewKey, platformDefaults_);
}

bool DeprecatedSettingsAPI::getEnableHardhostDirectConnect() const {
    return readIntFlag(settings::kEnableHardhostDirectConnectKey, 1);
}

void DeprecatedSettingsAPI::setStartFullScreen(bool fullScreen) {
    user_->setValue(settings::kStartWindowedKey, fullScreen ? 0 : 1);
}

bool DeprecatedSettingsAPI::getStartFullScreen() const {
    return !readBool(settings::kStartWindowedKey, startWindowedDefault_);
}

bool DeprecatedSettingsAPI::getShowUsbConnectionWarning() const {
    return readIntFlag(settings::kShowUsbConnectionWarningKey, 1);
}

void DeprecatedSettingsAPI::setShowUsbConnectionWarning(bool show) {
    user_->setValue(settings::kShowUsbConnectionWarningKey, show ? 1 : 0);
}

// --- input ---------------------------------------------------------------------------------

bool DeprecatedSettingsAPI::getRemapCmdToCtrl() const {
    return readIntFlag(settings::kRemapCmdToCtrlKey, 1);
}

bool DeprecatedSettingsAPI::getMacSystemShortcutCapture() const {
    return readIntFlag(settings::kMacSystemShortcutCaptureKey, 1);
}

bool DeprecatedSettingsAPI::getMacCaptureAllKeys() const {
    return readIntFlag(settings::kMacCaptureAllKeysKey, 1);
}

int DeprecatedSettingsAPI::getMenuDropdownDelayMs() const {
    return settingsInt(
        user_->value(settings::kMenuDropdownDelayKey, settings::kDefaultMenuDropdownDelayMs));
}

int DeprecatedSettingsAPI::getNetworkLossNotificationDelayMs() const {
    const int stored = settingsInt(
        user_->value(settings::kNetworkLossDelayKey, settings::kDefaultNetworkLossDelayMs));
    if (static_cast<uint32_t>(stored) <= settings::kMaxNetworkLossDelayMs) {
        return stored;
    }
    log(SettingsLogLevel::Critical, QUIL_ERR_INVALID_ARG,
        fmt::format("Invalid time for network_loss_notification_delay_ms: {}, using default {} ms",
                    stored, settings::kDefaultNetworkLossDelayMs));
    return settings::kDefaultNetworkLossDelayMs;
}

bool DeprecatedSettingsAPI::setNetworkLossNotificationDelayMs(uint32_t delayMs) {
    if (delayMs > settings::kMaxNetworkLossDelayMs) {
        log(SettingsLogLevel::Critical, QUIL_ERR_INVALID_ARG,
            fmt::format("Invalid time for network_loss_notification_delay_ms: {}", delayMs));
        return false;
    }
    user_->setValue(settings::kNetworkLossDelayKey, static_cast<int>(delayMs));
    return true;
}

// --- display -------------------------------------------------------------------------------

bool DeprecatedSettingsAPI::validateDesktopResolution(uint32_t& width, uint32_t& height) const {
    if (width == 0 || height == 0) {
        return false;
    }
    if (width > settings::kMaxDesktopWidth) {
        log(SettingsLogLevel::Info, QUIL_OK,
            fmt::format("Validate desktop resolution: Requested width of {} exceeds maximum, "
                        "clamping to {}",
                        width, settings::kMaxDesktopWidth));
        width = settings::kMaxDesktopWidth;
    }
    if (height > settings::kMaxDesktopHeight) {
        log(SettingsLogLevel::Info, QUIL_OK,
            fmt::format("Validate desktop resolution: Requested height of {} exceeds maximum, "
                        "clamping to {}",
                        height, settings::kMaxDesktopHeight));
        height = settings::kMaxDesktopHeight;
    }
    return true;
}

bool DeprecatedSettingsAPI::getDesktopResolution(uint32_t* width, uint32_t* height) const {
    uint32_t w = 0;
    uint32_t h = 0;
    if (desktopResolutionOverride_) {
        std::tie(w, h) = *desktopResolutionOverride_;
    } else {
        const QStringList stored = user_->value(settings::kDesktopResolutionKey).toStringList();
        if (stored.size() >= 2) {
            w = leadingUnsigned(stored[0]);
            h = leadingUnsigned(stored[1]);
        }
    }
    const bool valid = validateDesktopResolution(w, h);
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
    return valid;
}

void DeprecatedSettingsAPI::setDesktopResolution(uint32_t width, uint32_t height,
                                                 bool persistently) {
    log(SettingsLogLevel::Info, QUIL_OK,
        fmt::format("Desktop resolution set to: {} x {} {}", width, height,
                    persistentlyWord(persistently)));
    if (!persistently) {
        desktopResolutionOverride_ = std::make_pair(width, height);
        return;
    }
    uint32_t currentWidth = 0;
    uint32_t currentHeight = 0;
    getDesktopResolution(&currentWidth, &currentHeight);
    if (width != currentWidth || height != currentHeight) {
        user_->setValue(settings::kDesktopResolutionKey,
                        QStringList{QString::number(width), QString::number(height)});
    }
}

void DeprecatedSettingsAPI::applyOverride(std::optional<bool>& override, const char* key,
                                          bool enable, bool persistently, const char* logFormat) {
    log(SettingsLogLevel::Info, QUIL_OK,
        fmt::format(fmt::runtime(logFormat), fmt::format("\"{}\"", trueFalse(enable)),
                    persistentlyWord(persistently)));
    if (persistently) {
        user_->setValue(key, enable);  // an earlier run-time override keeps precedence
    } else {
        override = enable;
    }
}

bool DeprecatedSettingsAPI::withOverride(const std::optional<bool>& override,
                                         const char* key) const {
    return override ? *override : readBool(key, false);
}

void DeprecatedSettingsAPI::setMaintainAspectRatio(bool enable, bool persistently) {
    applyOverride(maintainAspectRatioOverride_, settings::kMaintainAspectRatioKey, enable,
                  persistently, "Set maintain aspect ratio to: {} {}");
}

bool DeprecatedSettingsAPI::getMaintainAspectRatio() const {
    return withOverride(maintainAspectRatioOverride_, settings::kMaintainAspectRatioKey);
}

void DeprecatedSettingsAPI::setForceNativeResolution(bool enable, bool persistently) {
    applyOverride(forceNativeResolutionOverride_, settings::kForceNativeResolutionKey, enable,
                  persistently, "Set force native resolution to: {} {}");
}

bool DeprecatedSettingsAPI::getForceNativeResolution() const {
    return withOverride(forceNativeResolutionOverride_, settings::kForceNativeResolutionKey);
}

void DeprecatedSettingsAPI::setEnableScaling(bool enable, bool persistently) {
    applyOverride(enableScalingOverride_, settings::kEnableScalingKey, enable, persistently,
                  "Enable scaling set to: {} {}");
}

bool DeprecatedSettingsAPI::getEnableScaling() const {
    return withOverride(enableScalingOverride_, settings::kEnableScalingKey);
}

void DeprecatedSettingsAPI::setEnableSoftCursor(bool enable, bool persistently) {
    applyOverride(enableSoftCursorOverride_, settings::kEnableSoftCursorKey, enable, persistently,
                  "Enable soft cursot set to: {} {}");
}

bool DeprecatedSettingsAPI::getEnableSoftCursor() const {
    return withOverride(enableSoftCursorOverride_, settings::kEnableSoftCursorKey);
}

// --- the high-performance client -----------------------------------------------------------

bool DeprecatedSettingsAPI::readEitherBool(const settings::DualKey& keys, bool olderFallback,
                                           const char* logFormat) const {
    const bool enabled = readBool(keys.older, olderFallback) || readBool(keys.newer, false);
    log(SettingsLogLevel::Info, QUIL_OK, fmt::format(fmt::runtime(logFormat), trueFalse(enabled)));
    return enabled;
}

bool DeprecatedSettingsAPI::getEnableHighPerfClient() const {
    return readEitherBool(settings::kEnableHighPerfClientKeys, platformDefaults_,
                          "Set enable HPC to: {}");
}

bool DeprecatedSettingsAPI::getHighPerfClientFramePacing() const {
    return readEitherBool(settings::kFramePacingKeys, false, "Set enable HPC frame pacing to: {}");
}

bool DeprecatedSettingsAPI::getHighPerfClientExtraLogging() const {
    return readEitherBool(settings::kExtraLoggingKeys, false,
                          "Set enable HPC extra logging to: {}");
}

uint32_t DeprecatedSettingsAPI::getHighPerfClientStatsOverlay() const {
    const uint32_t newer = settingsUInt(user_->value(settings::kStatsOverlayKeys.newer, 0u));
    const uint32_t older = settingsUInt(user_->value(settings::kStatsOverlayKeys.older, 0u));
    const uint32_t mode = newer != 0 ? newer : older;
    log(SettingsLogLevel::Info, QUIL_OK, fmt::format("Set enable HPC stats overlay to: {}", mode));
    return mode;
}

std::optional<uint32_t> DeprecatedSettingsAPI::readOptionalDual(const settings::DualKey& keys,
                                                                const char* setFormat,
                                                                const char* unsetText) const {
    const char* chosen = user_->contains(keys.newer) ? keys.newer : keys.older;
    const QVariant stored = user_->value(chosen);
    if (!stored.isValid()) {
        log(SettingsLogLevel::Info, QUIL_OK, unsetText);
        return std::nullopt;
    }
    const uint32_t value = settingsUInt(stored);
    log(SettingsLogLevel::Info, QUIL_OK, fmt::format(fmt::runtime(setFormat), value));
    return value;
}

std::optional<uint32_t> DeprecatedSettingsAPI::getHighPerfClientFramePacingRateOverride() const {
    return readOptionalDual(settings::kFramePacingRateOverrideKeys,
                            "HPC frame pacing rate override set to: {}",
                            "HPC frame pacing rate override not set.");
}

std::optional<uint32_t> DeprecatedSettingsAPI::getHighPerfClientDisplayIdToPaceManually() const {
    return readOptionalDual(settings::kDisplayIdToPaceKeys,
                            "HPC display id to pace manually set to: {}",
                            "HPC display id to pace manually not set.");
}

std::optional<uint32_t> DeprecatedSettingsAPI::readCoreVariable(const char* name) const {
    uint32_t value = 0;
    if (coreConfig_(name, &value) == QUIL_OK) {
        log(SettingsLogLevel::Info, QUIL_OK, fmt::format("HPC {} set to: {}", name, value));
        return value;
    }
    log(SettingsLogLevel::Info, QUIL_OK, fmt::format("HPC {} not set.", name));
    return std::nullopt;
}

std::optional<uint32_t> DeprecatedSettingsAPI::getMaximumAvsyncLatency() const {
    return readCoreVariable(settings::kMaximumAvsyncLatencyVariable);
}

std::optional<uint32_t> DeprecatedSettingsAPI::getMaximumAvsyncFps() const {
    return readCoreVariable(settings::kMaximumAvsyncFpsVariable);
}

bool DeprecatedSettingsAPI::getHighPerfClientMenuEnabled() const {
    return readBool(settings::kHighPerfClientMenuEnabledKey, true);
}

uint32_t DeprecatedSettingsAPI::getEnhancedAvsyncMode() const {
    const bool enabled = settingsUInt(user_->value(settings::kEnableEnhancedAvsyncKey,
                                                   settings::kDefaultEnhancedAvsync)) != 0;
    log(SettingsLogLevel::Info, QUIL_OK,
        fmt::format("Enable enhanced A/V sync set to: {}", enabled ? "enabled" : "disabled"));
    if (!enabled) {
        return 0;
    }
    return getEnableHighPerfClient() ? 2 : 1;
}

bool DeprecatedSettingsAPI::getDpiAware() const {
    return readBool(settings::kDpiAwareKey, true);
}

std::vector<VidPid> DeprecatedSettingsAPI::getLocalTerminationBlackList() const {
    const std::vector<std::string> parts = splitKeepingEmpty(
        storedText(user_->value(settings::kLocalTerminationBlackListKey, QString())), ' ');
    log(SettingsLogLevel::Debug, QUIL_OK,
        fmt::format("Local termination black list has {} elements.", parts.size()));
    std::vector<VidPid> pairs;
    for (const std::string& entry : parts) {
        if (entry.empty()) {
            continue;
        }
        try {
            const VidPid pair = parseBlockListEntry(entry);
            pairs.push_back(pair);
            log(SettingsLogLevel::Info, QUIL_OK,
                fmt::format("local termination blacklisted for: VID {:#04x}, PID {:#04x}",
                            pair.first, pair.second));
        } catch (const std::exception& e) {
            log(SettingsLogLevel::Error, QUIL_ERR_FAILURE,
                fmt::format("Unable to parse the local termination blacklist: {}", e.what()));
        }
    }
    return pairs;
}

std::pair<int, int> DeprecatedSettingsAPI::getHighPerfClientWindowModeResolution() const {
    const auto stored = twoInts(user_->value(settings::kHighPerfWindowModeResKey));
    if (!stored || stored->first <= 0 || stored->second <= 0) {
        return windowModeResolutionDefault_;
    }
    return *stored;
}

bool DeprecatedSettingsAPI::getUseQt() const {
    return readBool(settings::kUseQtKey, false);
}

bool DeprecatedSettingsAPI::getUseDeprecatedCursorApi() const {
    return readBool(settings::kUseDeprecatedCursorApiKey, false);
}

bool DeprecatedSettingsAPI::getHighPerfClientWindowedMode() const {
    return readBool(settings::kHighPerfClientWindowedModeKey, false);
}

std::pair<int, int> DeprecatedSettingsAPI::getWindowedModePosition() const {
    return twoInts(user_->value(settings::kWindowedModePositionKey))
        .value_or(std::make_pair(settings::kDefaultWindowedModeX, settings::kDefaultWindowedModeY));
}

void DeprecatedSettingsAPI::setWindowedModePosition(int x, int y) {
    user_->setValue(settings::kWindowedModePositionKey,
                    QStringList{QString::number(x), QString::number(y)});
}

// --- in-memory state and the device file ---------------------------------------------------

bool DeprecatedSettingsAPI::toggleStatsOverlayVisible() {
    statsOverlayVisible_ = !statsOverlayVisible_;
    return statsOverlayVisible_;
}

bool DeprecatedSettingsAPI::isStatsOverlayVisible() const {
    return statsOverlayVisible_;
}

DeviceIdentity DeprecatedSettingsAPI::getDeviceVendorAndModel() const {
    // The device file is written by hand, and a name such as "Acme, Inc." reads as a list,
    // which converts to no text at all: shown the way the file writes it instead.
    const auto text = [this](const char* key) {
        const QVariant stored = device_->value(key);
        if (stored.type() == QVariant::StringList) {
            return stored.toStringList().join(QStringLiteral(", ")).toStdString();
        }
        return stored.toString().toStdString();
    };
    return {text(settings::kDeviceVendorKey), text(settings::kDeviceModelKey)};
}

}  // namespace vorna::app
