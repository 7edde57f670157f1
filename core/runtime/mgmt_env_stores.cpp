// The configuration stores: loading at start, the polling pass, and the keys that are not
// configuration variables.
#include "core/runtime/mgmt_env_stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/runtime/admin_registry.h"
#include "core/runtime/bounded_string.h"
#include "core/runtime/log_files.h"
#include "core/runtime/mgmt_env_internal.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"
#include "platform/regular_file.h"

namespace {

using vorna::platform::RegistryHive;
using vorna::platform::RegistryType;

constexpr size_t kMaxRegistryName = 254;  // characters of a value name
constexpr size_t kMaxRegistryData = 255;  // bytes of a value's data
constexpr uint32_t kMaxStartDelaySeconds = 30;
constexpr const char* kStartDelayName = "vorna.start_delay_time";
constexpr const char* kSettingsFileName = "vorna_client_settings.txt";

struct LogLevelKey {
    const char* key;
    int32_t category;
    const char* constant;
};

constexpr LogLevelKey kLogLevelKeys[] = {
    {"vorna.quil_event_cat_mgmt_ddc.log_level", QUIL_EVENT_CAT_MGMT_DDC, "QUIL_EVENT_CAT_MGMT_DDC"},
    {"vorna.quil_event_cat_mgmt_hda.log_level", QUIL_EVENT_CAT_MGMT_HDA, "QUIL_EVENT_CAT_MGMT_HDA"},
    {"vorna.quil_event_cat_mgmt_img.log_level", QUIL_EVENT_CAT_MGMT_IMG, "QUIL_EVENT_CAT_MGMT_IMG"},
    {"vorna.quil_event_cat_img_frontend.log_level", QUIL_EVENT_CAT_IMG_FRONTEND,
     "QUIL_EVENT_CAT_IMG_FRONTEND"},
    {"vorna.quil_event_cat_soft_usb.log_level", QUIL_EVENT_CAT_SOFT_USB, "QUIL_EVENT_CAT_SOFT_USB"},
    {"vorna.quil_event_cat_mgmt_usb.log_level", QUIL_EVENT_CAT_MGMT_USB, "QUIL_EVENT_CAT_MGMT_USB"},
    {"vorna.quil_event_cat_mgmt_kmp.log_level", QUIL_EVENT_CAT_MGMT_KMP, "QUIL_EVENT_CAT_MGMT_KMP"},
    {"vorna.quil_event_cat_mgmt_vchan.log_level", QUIL_EVENT_CAT_MGMT_VCHAN,
     "QUIL_EVENT_CAT_MGMT_VCHAN"},
    {"vorna.quil_event_cat_mgmt_schan.log_level", QUIL_EVENT_CAT_MGMT_SCHAN,
     "QUIL_EVENT_CAT_MGMT_SCHAN"},
    {"vorna.quil_event_cat_mgmt_ssig.log_level", QUIL_EVENT_CAT_MGMT_SSIG,
     "QUIL_EVENT_CAT_MGMT_SSIG"},
};

int32_t rowIndex(const std::string& name) {
    return quil_mgmt_env_lookup_index_by_name(name.c_str());
}

const mgmt_env_lookup_entry* findRow(const std::string& name) {
    int32_t index = rowIndex(name);
    return index < 0 ? nullptr : &mgmt_env_lookup_table()[index];
}

uint32_t littleEndianNumber(const std::vector<uint8_t>& data) {
    uint32_t number = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i)
        number |= static_cast<uint32_t>(data[i]) << (8 * i);
    return number;
}

// The types whose data is text, read up to its first zero.
bool isRegistryText(RegistryType type) {
    return type == RegistryType::String || type == RegistryType::ExpandString ||
           type == RegistryType::MultiString;
}

bool isRegistryNumber(RegistryType type) {
    return type == RegistryType::Dword || type == RegistryType::Qword;
}

// The number an integer setting is given: the value's first four bytes, little-endian, whatever
// its type, but for a text (whose characters "1300" would read as 0x30303331) and a QWORD past
// 32 bits (whose high half would be lost).
std::optional<uint32_t> registryNumber(const vorna::platform::RegistryValue& value) {
    if (isRegistryText(value.type)) return std::nullopt;
    if (value.type == RegistryType::Qword &&
        std::any_of(value.data.begin() + std::min<size_t>(4, value.data.size()), value.data.end(),
                    [](uint8_t b) { return b != 0; }))
        return std::nullopt;
    return littleEndianNumber(value.data);
}

const char* registryTypeName(RegistryType type) {
    switch (type) {
        case RegistryType::None:
            return "REG_NONE";
        case RegistryType::String:
            return "REG_SZ";
        case RegistryType::ExpandString:
            return "REG_EXPAND_SZ";
        case RegistryType::Binary:
            return "REG_BINARY";
        case RegistryType::Dword:
            return "REG_DWORD";
        case RegistryType::MultiString:
            return "REG_MULTI_SZ";
        case RegistryType::Qword:
            return "REG_QWORD";
    }
    return "an unknown type";
}

// Reads an unsigned 32-bit decimal number as stream extraction does; false when it fails.
bool readNumber(const std::string& text, uint32_t& number) {
    std::istringstream stream(text);
    uint32_t value = 0;
    if (!(stream >> value)) return false;
    number = value;
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view trimQuotes(std::string_view text) {
    auto quote = [](char c) { return c == '\'' || c == '"'; };
    while (!text.empty() && quote(text.front())) text.remove_prefix(1);
    while (!text.empty() && quote(text.back())) text.remove_suffix(1);
    return text;
}

void insertOnce(mgmt_cfg_param_map& params, const std::string& name, mgmt_cfg_param param) {
    params.emplace(name, std::move(param));
}

}  // namespace

// ---- base -------------------------------------------------------------------------------------

void cQUIL_MGMT_CFG::set_category_log_levels(const std::string& name, uint32_t number) {
    for (const auto& key : kLogLevelKeys) {
        if (name == key.key) {
            uint32_t level = number < 6 ? number : 3;
            int32_t result =
                quil_event_set_category_log_level(static_cast<uint32_t>(key.category), level);
            mQUIL_EVENT_LOG_MESSAGE(key.category, QUIL_EVENT_LEVEL_CRITICAL, result,
                                    "cQUIL_MGMT_CFG::Setting log level for %s to %d.", key.constant,
                                    static_cast<int>(level));
            return;
        }
    }
    if (name == kStartDelayName) {
        uint32_t seconds = std::min(number, kMaxStartDelaySeconds);
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                     "cQUIL_MGMT_CFG:: Delaying start for %d seconds.", static_cast<int>(seconds));
        int32_t result = quil_rtos_thread_sleep(seconds * 1000);
        if (result != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "cQUIL_MGMT_CFG:: Delay interrupted.");
            return;
        }
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "cQUIL_MGMT_CFG:: Delay complete.");
    }
}

void cQUIL_MGMT_CFG::apply_config_settings(const mgmt_cfg_param_map& params) {
    for (const auto& [name, param] : params) {
        if (param.kind == MGMT_ENV_STORE_INTEGER) {
            if (mgmt_env_set_config_parameter(name.c_str(), param.number, "") == QUIL_OK) {
                MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                             "cQUIL_MGMT_CFG: setting parameter %s = %d", name.c_str(),
                             static_cast<int>(param.number));
            }
        } else if (param.kind == MGMT_ENV_STORE_TEXT) {
            if (mgmt_env_set_config_parameter(name.c_str(), 0, param.text.c_str()) == QUIL_OK) {
                MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                             "cQUIL_MGMT_CFG: setting parameter %s = \"%s\"", name.c_str(),
                             mgmt_env_loggable_value(rowIndex(name), param.text.c_str()));
            }
        } else {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "cQUIL_MGMT_CFG::apply_config_settings: Unsupported parameter type %d for "
                         "%s parameter.",
                         static_cast<int>(param.kind), name.c_str());
        }
    }
}

bool cQUIL_MGMT_CFG::supplies(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
}

void cQUIL_MGMT_CFG::keepName(const std::string& name) {
    if (!supplies(name)) names_.push_back(name);
}

void cQUIL_MGMT_CFG::report_removed(const mgmt_cfg_name_list& old_names,
                                    const mgmt_cfg_param_map& params,
                                    mgmt_cfg_name_list* removed) const {
    for (const auto& name : old_names) {
        if (supplies(name) || params.count(name) != 0) continue;
        if (std::find(removed->begin(), removed->end(), name) != removed->end()) continue;
        removed->push_back(name);
        if (is_file_store()) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                         "Setting parameter %s no longer exist in configuration file %s",
                         name.c_str(), get_source_name().c_str());
        } else {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                         "Setting parameter %s no longer exist in configuration registry "
                         "HKEY_LOCAL_MACHINE\\%s",
                         name.c_str(), get_source_name().c_str());
        }
    }
}

// ---- settings file ----------------------------------------------------------------------------

cQUIL_MGMT_CFG_FILE::cQUIL_MGMT_CFG_FILE(const char* path, int32_t role) : role_(role) {
    char copy[255] = {};
    vorna_strcpy_s(copy, sizeof copy, path);
    path_ = copy;
}

cQUIL_MGMT_CFG_FILE::Stamp cQUIL_MGMT_CFG_FILE::stamp() const {
    // Followed as the read follows it: a link whose target changes is a change.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return {};
    // Finer than a second, so two edits within one second are both seen.
    return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino)};
}

std::vector<std::pair<std::string, std::string>> cQUIL_MGMT_CFG_FILE::parse(std::string_view text) {
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s: Parsing buffer into parameters",
                 "cQUIL_MGMT_CFG_FILE::parse");
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int number = 1; !text.empty(); ++number) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.find('\0') != std::string_view::npos) {
            // A NUL would cut the name or value wherever it is read as C text.
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                         "%s: skipping a line that holds a NUL character",
                         "cQUIL_MGMT_CFG_FILE::parse");
            continue;
        }
        line = trim(line);
        line = trim(line.substr(0, line.find('#')));
        size_t equals = line.find('=');
        if (line.empty()) continue;
        if (equals == std::string_view::npos || equals == 0) {
            // Named by its number only: the line may hold a secret.
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                         "%s: skipping line %d, which is not of the form name = value",
                         "cQUIL_MGMT_CFG_FILE::parse", number);
            continue;
        }
        std::string_view name = trim(line.substr(0, equals));
        std::string_view value = trimQuotes(trim(line.substr(equals + 1)));
        pairs.emplace_back(std::string(name), std::string(value));
    }
    return pairs;
}

namespace {

// A file's integer setting; one that does not read as a number is said so and taken as 0.
uint32_t fileNumber(const char* function, const std::string& name, const std::string& value) {
    uint32_t number = 0;
    if (!readNumber(value, number)) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                     "%s: Expected int value for %s parameter, recvd: '%s'.", function,
                     name.c_str(), mgmt_env_loggable_value(rowIndex(name), value.c_str()));
    }
    return number;
}

// A file's text setting, within the environment's 254 characters: a longer one is said so and
// taken as empty.
std::string fileText(const char* function, const std::string& name, const std::string& value) {
    char text[255] = {};
    if (vorna_strcpy_s(text, sizeof text, value.c_str()) != 0) {
        text[0] = '\0';
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                     "%s: Value of %s parameter is %zu characters, longer than %zu: the "
                     "empty text is used",
                     function, name.c_str(), value.size(), sizeof text - 1);
    }
    return text;
}

}  // namespace

void cQUIL_MGMT_CFG_FILE::process_config(
    const std::vector<std::pair<std::string, std::string>>& pairs, mgmt_cfg_param_map& params) {
    static constexpr const char* kFunction = "cQUIL_MGMT_CFG_FILE::process_config";
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "%s: %ld configuration item(s) to apply",
                 kFunction, static_cast<long>(pairs.size()));
    bool delayed = false;  // the load is delayed once, by the first line naming the delay
    for (const auto& [name, value] : pairs) {
        const mgmt_env_lookup_entry* entry = findRow(name);
        if (entry == nullptr) {
            if (name == kStartDelayName && std::exchange(delayed, true)) continue;
            uint32_t number = 0;
            readNumber(value, number);
            set_category_log_levels(name, number);
        } else if (entry->store_kind == MGMT_ENV_STORE_INTEGER) {
            const uint32_t number = fileNumber(kFunction, name, value);
            keepName(name);
            insertOnce(params, name, mgmt_cfg_param{MGMT_ENV_STORE_INTEGER, number, {}});
        } else if (entry->store_kind == MGMT_ENV_STORE_TEXT) {
            std::string text = fileText(kFunction, name, value);
            keepName(name);
            insertOnce(params, name, mgmt_cfg_param{MGMT_ENV_STORE_TEXT, 0, std::move(text)});
        } else {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "%s: Unknown type for %s parameter, recvd: '%s'.", kFunction, name.c_str(),
                         mgmt_env_loggable_value(rowIndex(name), value.c_str()));
        }
    }
}

namespace {

// The whole file, or nothing when it cannot be opened or is not a regular file. A read error
// keeps what was read.
bool readFile(const std::string& path, std::string& text) {
    struct stat st {};
    const int fd = vorna::platform::openRegularFileForReading(path.c_str(), st);
    if (fd < 0) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    text.clear();
    (void)vorna::platform::readToEnd(fd, text);
    ::close(fd);
    return true;
}

// Files are stamped by the system's clock, not the runtime's (which tests drive).
int64_t systemTimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How long after an edit a file's time may still be shared by the next one: the coarsest
// common file-time tick (two seconds, on FAT) and more than any file clock's tick.
constexpr int64_t kFileTickNs = int64_t{2} * 1000000000;

bool clearlyOlder(int64_t mtimeNs, int64_t readNs) {
    return mtimeNs <= readNs - kFileTickNs;
}

// The SHA-256 digest of a text; none when the library cannot make one.
std::optional<std::array<unsigned char, 32>> digestOf(const std::string& text) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    return digest;
}

}  // namespace

bool cQUIL_MGMT_CFG_FILE::readStampedText(std::string& text) {
    const int64_t readNs = systemTimeNs();
    last_stamp_ = stamp();
    text.clear();
    const bool read = readFile(path_, text);
    last_digest_ = digestOf(text);
    // A missing file has no time to doubt: its coming back changes the stamp.
    stampInDoubt_ = last_stamp_.size >= 0 && !clearlyOlder(last_stamp_.mtime_ns, readNs);
    return read;
}

bool cQUIL_MGMT_CFG_FILE::textDiffersFromLastRead() {
    const int64_t readNs = systemTimeNs();
    std::string text;
    (void)readFile(path_, text);
    const std::optional<Digest> digest = digestOf(text);
    if (!digest || !last_digest_ || *digest != *last_digest_) return true;
    stampInDoubt_ = !clearlyOlder(last_stamp_.mtime_ns, readNs);
    return false;
}

int32_t cQUIL_MGMT_CFG_FILE::load() {
    std::string text;
    if (!readStampedText(text)) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                     "Error reading configuration file %s", path_.c_str());
        return QUIL_ERR_FAILURE;
    }
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "Successfully opened file %s for reading.",
                 path_.c_str());
    mgmt_cfg_param_map params;
    process_config(parse(text), params);
    apply_config_settings(params);
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "Configuration file %s loaded", path_.c_str());
    return QUIL_OK;
}

int32_t cQUIL_MGMT_CFG_FILE::reload(mgmt_cfg_param_map* params, mgmt_cfg_name_list* removed) {
    if (params == nullptr || removed == nullptr) return QUIL_ERR_NULL_PTR;
    std::string text;
    if (!readStampedText(text)) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_FAILURE,
                     "Error reading configuration file %s", path_.c_str());
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                     "cQUIL_MGMT_CFG_FILE::reload: Configuration file at %s no longer exists",
                     path_.c_str());
        return QUIL_ERR_FAILURE;
    }
    mgmt_cfg_name_list old_names;
    old_names.swap(names_);
    process_config(parse(text), *params);
    report_removed(old_names, *params, removed);
    return QUIL_OK;
}

bool cQUIL_MGMT_CFG_FILE::has_changed() {
    if (stamp() != last_stamp_) return true;
    return stampInDoubt_ && textDiffersFromLastRead();
}

void cQUIL_MGMT_CFG_FILE::rearm_change_detection() {
    last_stamp_ = stamp();
    // Nothing was read: a text of this stamp is not known, so the stamp is taken as it is.
    stampInDoubt_ = false;
}

// ---- registry key -----------------------------------------------------------------------------

cQUIL_MGMT_CFG_REGISTRY::cQUIL_MGMT_CFG_REGISTRY(std::string key_path, int32_t role)
    : key_path_(std::move(key_path)), role_(role) {}

int32_t cQUIL_MGMT_CFG_REGISTRY::load() {
    if (key_) return QUIL_ERR_NOT_INIT;
    key_ = vorna::runtime::openAdminRegistryKey(key_path_);
    if (!key_) return 2;  // the system's "file not found"
    // Armed before the read, as a reload does: an edit made while the key is read signals the
    // watch, where one armed afterwards would miss it until the next edit.
    register_for_changes();
    mgmt_cfg_param_map params;
    int32_t result = load_config_from(params);
    if (result == QUIL_OK) {
        apply_config_settings(params);
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                     "Configuration registry HKEY_LOCAL_MACHINE\\%s loaded", key_path_.c_str());
    }
    return result;
}

namespace {

// The number a value of no setting gives the log level it may name: a DWORD's own, a text's
// 0; other types name no level.
std::optional<uint32_t> registryLogLevel(const vorna::platform::RegistryValue& value) {
    if (value.type == RegistryType::Dword) return littleEndianNumber(value.data);
    if (value.type == RegistryType::String) return 0;
    return std::nullopt;
}

// Bytes that are no value of the setting's kind (a number's bytes are no text either).
bool wrongKindForSetting(const mgmt_env_lookup_entry& entry,
                         const vorna::platform::RegistryValue& value) {
    return (entry.store_kind == MGMT_ENV_STORE_INTEGER && !registryNumber(value)) ||
           (entry.store_kind == MGMT_ENV_STORE_TEXT && isRegistryNumber(value.type));
}

// A text value up to its first zero.
std::string registryText(const vorna::platform::RegistryValue& value) {
    const auto* bytes = reinterpret_cast<const char*>(value.data.data());
    size_t length = std::find(value.data.begin(), value.data.end(), 0) - value.data.begin();
    return std::string(bytes, length);
}

}  // namespace

int32_t cQUIL_MGMT_CFG_REGISTRY::load_config_from(mgmt_cfg_param_map& params) {
    if (!key_) return QUIL_OK;
    for (const auto& value : key_->values()) {
        if (value.name.empty()) continue;  // the key's default value
        if (value.name.size() > kMaxRegistryName || value.data.size() > kMaxRegistryData) {
            // Skipped alone: the values after it are still read.
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                         "cQUIL_MGMT_CFG_REGISTRY::load_config_from registry: Value %.64s of key "
                         "%s is too long "
                         "(name %zu characters, data %zu bytes), skipped.",
                         value.name.c_str(), key_path_.c_str(), value.name.size(),
                         value.data.size());
            continue;
        }
        const mgmt_env_lookup_entry* entry = findRow(value.name);
        if (entry == nullptr) {
            if (const auto level = registryLogLevel(value)) {
                set_category_log_levels(value.name, *level);
            }
        } else if (wrongKindForSetting(*entry, value)) {
            // Skipped as if absent, as an overlong value is.
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG,
                         "cQUIL_MGMT_CFG_REGISTRY::load_config_from registry: Value %s of key %s "
                         "is %s (%zu bytes), which is no %s value, skipped.",
                         value.name.c_str(), key_path_.c_str(), registryTypeName(value.type),
                         value.data.size(),
                         entry->store_kind == MGMT_ENV_STORE_INTEGER ? "32-bit integer" : "text");
        } else if (entry->store_kind == MGMT_ENV_STORE_INTEGER) {
            names_.push_back(value.name);
            insertOnce(params, value.name,
                       mgmt_cfg_param{MGMT_ENV_STORE_INTEGER, *registryNumber(value), {}});
        } else if (entry->store_kind == MGMT_ENV_STORE_TEXT) {
            names_.push_back(value.name);
            insertOnce(params, value.name,
                       mgmt_cfg_param{MGMT_ENV_STORE_TEXT, 0, registryText(value)});
        } else if (entry->attr_b != -1) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "cQUIL_MGMT_CFG_REGISTRY::load_config_from registry: Unsupported "
                         "parameter type %d for %s "
                         "parameter.",
                         static_cast<int>(entry->store_kind), value.name.c_str());
        }
    }
    return QUIL_OK;
}

int32_t cQUIL_MGMT_CFG_REGISTRY::register_for_changes() {
    if (!key_) return QUIL_OK;
    std::error_code error;
    change_event_ = key_->watch(error);
    if (change_event_) return QUIL_OK;
    if (error == std::errc::no_such_file_or_directory) {
        // The key was deleted: open it afresh, or let has_changed notice when it comes back.
        key_ = vorna::platform::registry().openKey(RegistryHive::LocalMachine, key_path_);
        if (!key_) {
            MGMT_ENV_LOG(
                QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                "cQUIL_MGMT_CFG_REGISTRY::register_for_changes: Registry key %s no longer exist",
                key_path_.c_str());
            return QUIL_OK;
        }
        change_event_ = key_->watch(error);
        if (change_event_) return QUIL_OK;
    }
    // The key stays open, so its values stay in force; only their later changes go unseen.
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, error.value(),
                 "cQUIL_MGMT_CFG_REGISTRY::register_for_changes: Failed to register for registry "
                 "key value changed notification.  Key: %s",
                 key_path_.c_str());
    return error.value();
}

bool cQUIL_MGMT_CFG_REGISTRY::has_changed() {
    if (!key_) {
        key_ = vorna::platform::registry().openKey(RegistryHive::LocalMachine, key_path_);
        return key_ != nullptr;
    }
    return change_event_ && change_event_->signalled();
}

void cQUIL_MGMT_CFG_REGISTRY::rearm_change_detection() {
    change_event_.reset();
    register_for_changes();
}

int32_t cQUIL_MGMT_CFG_REGISTRY::reload(mgmt_cfg_param_map* params, mgmt_cfg_name_list* removed) {
    if (params == nullptr || removed == nullptr) return QUIL_ERR_NULL_PTR;
    rearm_change_detection();
    mgmt_cfg_name_list old_names;
    old_names.swap(names_);
    int32_t result = load_config_from(*params);
    report_removed(old_names, *params, removed);
    return result;
}

// ---- the ranked stores ------------------------------------------------------------------------

namespace {

std::string rankedKey(const char* parent, const char* fallback_parent, const char* leaf) {
    const char* base = quil_util_registry_key_exists(parent) ? parent : fallback_parent;
    return std::string(base) + "\\" + leaf;
}

}  // namespace

void cQUIL_MGMT_CFG_MGR::load_client_config_from_stores() {
    static constexpr const char* kFunction = "cQUIL_MGMT_CFG_MGR::load_client_config_from_stores";
    auto outcome = [](int32_t result) {
        return result == QUIL_OK ? "Processed" : "Did not process";
    };
    auto addRegistry = [&](std::string path, int32_t role, int rank, const char* what) {
        stores_.push_back(std::make_unique<cQUIL_MGMT_CFG_REGISTRY>(path, role));
        int32_t result = stores_.back()->load();
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "%s[%d]: %s %s from registry %s", kFunction,
                     rank, outcome(result), what, path.c_str());
    };
    addRegistry(rankedKey("SOFTWARE\\Quillmar\\Client\\Vorna", "SOFTWARE\\Quillmar\\Vorna",
                          "vorna_admin_defaults"),
                1, 1, "over-rideable vorna defaults");
    addRegistry(rankedKey("SOFTWARE\\Policies\\Quillmar\\Client\\Vorna",
                          "SOFTWARE\\Policies\\Quillmar\\Vorna", "vorna_admin_defaults"),
                1, 2, "over-rideable admin defaults");
    char path[255] = {};
    int32_t result =
        quil_util_get_app_file_path(path, sizeof path, QUIL_APP_DIR_LOCAL, kSettingsFileName);
    if (result != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                     "%s[3]: Failed to construct file path: local app data", kFunction);
    } else {
        stores_.push_back(std::make_unique<cQUIL_MGMT_CFG_FILE>(path, 2));
        result = stores_.back()->load();
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                     "%s[3]: %s config from path: local app data", kFunction, outcome(result));
    }
    addRegistry("SOFTWARE\\Quillmar\\Client\\Vorna\\vorna_admin", 3, 4, "vorna policies");
    addRegistry("SOFTWARE\\Policies\\Quillmar\\Client\\Vorna\\vorna_admin", 3, 5, "admin policies");
    loaded_ = true;
}

size_t cQUIL_MGMT_CFG_MGR::first_changed_store() const {
    for (size_t i = 0; i < stores_.size(); ++i) {
        if (stores_[i] && stores_[i]->has_changed()) return i;
    }
    return stores_.size();
}

namespace {

// A name a store no longer has keeps its value when another store still supplies it.
void keepNamesStillSupplied(const char* function, const mgmt_cfg_param_map& params,
                            mgmt_cfg_name_list& removed) {
    std::erase_if(removed, [&](const std::string& name) {
        if (params.count(name) == 0) return false;
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK,
                     "%s: Deleted key %s found in lower priority config object", function,
                     name.c_str());
        return true;
    });
}

void restoreDefaults(const char* function, const mgmt_cfg_name_list& removed) {
    for (const auto& name : removed) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                     "%s: Setting parameter %s removed from configs, restoring default value",
                     function, name.c_str());
        int32_t result = quil_mgmt_env_set_default_by_name(name.c_str(), 1);
        if (result != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, result,
                         "%s: Cannot restore the default value of %s", function, name.c_str());
        }
    }
}

}  // namespace

void cQUIL_MGMT_CFG_MGR::poll_for_changes() {
    static constexpr const char* kFunction = "cQUIL_MGMT_CFG_MGR::poll_for_changes";
    const size_t count = stores_.size();
    const size_t changed = first_changed_store();
    if (changed == count) return;

    mgmt_cfg_param_map params;
    mgmt_cfg_name_list removed;
    bool restore = true;
    for (size_t j = count; j-- > 0;) {
        cQUIL_MGMT_CFG* store = stores_[j].get();
        if (store == nullptr) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "%s: Failed to reload the configuration from %s", kFunction, "NULL");
            break;
        }
        if (store->reload(&params, &removed) != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "%s: Failed to reload the configuration from %s", kFunction,
                         store->get_source_name().c_str());
        } else {
            keepNamesStillSupplied(kFunction, params, removed);
        }
        if (j <= changed && removed.empty()) {
            restore = false;
            break;
        }
    }
    if (restore) restoreDefaults(kFunction, removed);
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "%s: Applying config changes", kFunction);
    cQUIL_MGMT_CFG::apply_config_settings(params);
}

// ---- the manager's entry points ---------------------------------------------------------------

namespace {

// The monitoring thread may already run when the stores are loaded (the real-time layer
// was opened first), so the manager object is reached under one lock.
std::mutex g_store_lock;
std::unique_ptr<cQUIL_MGMT_CFG_MGR> g_store_manager;

}  // namespace

void mgmt_env_stores_load() {
    std::lock_guard lock(g_store_lock);
    g_store_manager = std::make_unique<cQUIL_MGMT_CFG_MGR>();
    g_store_manager->load_client_config_from_stores();
}

void mgmt_env_stores_poll() {
    std::lock_guard lock(g_store_lock);
    if (g_store_manager) g_store_manager->poll_for_changes();
}

void mgmt_env_stores_destroy() {
    std::lock_guard lock(g_store_lock);
    g_store_manager.reset();
}
