// The environment manager: the value slots, the typed getters and setters, the defaults and
// the two threads that apply store changes and notify the change callbacks.
#include "core/runtime/mgmt_env.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/runtime/bounded_string.h"
#include "core/runtime/mgmt_env_internal.h"
#include "core/runtime/msg_queue.h"
#include "core/runtime/quil_result.h"
#include "core/runtime/rtos.h"

namespace {

constexpr const char* kEndMarker = "end_of_lookup_table_marker";
constexpr uint32_t kMaxVariables = 298;

using Image = std::array<uint8_t, MGMT_ENV_VALUE_SIZE>;

struct Slot {
    uint8_t is_set = 0;
    uint32_t is_volatile = 0;
    Image data{};
};

enum : uint32_t {
    MGMT_ENV_ACTION_RESET = 2,
    MGMT_ENV_ACTION_VAR_CHANGED = 3,
    MGMT_ENV_ACTION_NOTIFY = 4,
    MGMT_ENV_ACTION_RESET_STORAGE = 5,
    MGMT_ENV_ACTION_EXIT = 7,
};

struct Message {
    uint32_t action;
    uint32_t arg;
    uint32_t event;
};
static_assert(sizeof(Message) == 12);

struct Callback {
    quil_mgmt_env_cback function;
    void* context;
};

struct Manager {
    std::atomic<bool> initialized{false};
    std::atomic<bool> polling{false};
    std::atomic<bool> stop{false};
    uint32_t mode = 0;
    std::mutex values_lock;  // one read or write of a slot, with its comparison and log
    std::array<Slot, MGMT_ENV_MAX_ROWS> slots{};
    std::array<Image, MGMT_ENV_MAX_ROWS> defaults{};
    // The list only grows: an entry is complete before the count covering it is raised.
    std::array<Callback, MGMT_ENV_MAX_CALLBACKS> callbacks{};
    std::atomic<uint32_t> callback_count{0};
    std::mutex register_lock;
    quil_msg_queue queue = nullptr;
    quil_rtos_thread manager_thread = nullptr;
    quil_rtos_thread monitor_thread = nullptr;
};

Manager& manager() {
    static Manager instance;
    return instance;
}

const mgmt_env_lookup_entry& row(int32_t index) {
    return mgmt_env_lookup_table()[index];
}

uint32_t valueWidth(uint32_t type) {
    switch (type) {
        case MGMT_ENV_TYPE_UINT8:
            return 1;
        case MGMT_ENV_TYPE_UINT16:
            return 2;
        case MGMT_ENV_TYPE_UINT32:
            return 4;
        case MGMT_ENV_TYPE_STRING:
            return MGMT_ENV_VALUE_SIZE;
        case MGMT_ENV_TYPE_ENUM:
            return 4;
        case MGMT_ENV_TYPE_ENET_ADDR:
            return 6;
        default:
            return 0;
    }
}

Image numberImage(uint32_t value, uint32_t width) {
    Image image{};
    for (uint32_t i = 0; i < width; ++i) {
        image[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return image;
}

uint32_t imageNumber(const Image& image, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(image[i]) << (8 * i);
    }
    return value;
}

// A "%d" scan: blanks skipped, optional sign, 0 when no number begins the text.
uint32_t scanDecimal(const char* text) {
    int value = 0;
    if (std::sscanf(text, "%d", &value) != 1) {
        return 0;
    }
    return static_cast<uint32_t>(value);
}

Image compiledDefault(int32_t index) {
    const auto& entry = row(index);
    const char* name = entry.name;
    switch (entry.type) {
        case MGMT_ENV_TYPE_UINT8:
        case MGMT_ENV_TYPE_UINT16:
        case MGMT_ENV_TYPE_UINT32: {
            uint32_t value = scanDecimal(entry.default_text);
            if (std::strcmp(name, "vorna.udp_port") == 0) value = 50002;
            if (std::strcmp(name, "vorna.session_retry_timeout") == 0) value = 120;
            return numberImage(value, valueWidth(entry.type));
        }
        case MGMT_ENV_TYPE_STRING: {
            Image image{};
            std::strncpy(reinterpret_cast<char*>(image.data()), entry.default_text,
                         MGMT_ENV_VALUE_SIZE - 1);
            return image;
        }
        case MGMT_ENV_TYPE_ENET_ADDR:
            return Image{0x00, 0x0F, 0x01, 0x01, 0x01, 0x00};
        default:
            return Image{};  // enumerations start at 0
    }
}

// ---- messages of the typed accessors, one row per operation --------------------------------

struct AccessorTexts {
    const char* function;
    const char* not_a;  // completes "%s is not ..."
};

constexpr AccessorTexts kGetUint8{"quil_mgmt_env_get_uint8_by_name", "a uint8_t"};
constexpr AccessorTexts kGetUint16{"quil_mgmt_env_get_uint16_by_name", "a uint16_t"};
constexpr AccessorTexts kGetUint32{"quil_mgmt_env_get_uint32_by_name", "a uint32_t"};
constexpr AccessorTexts kGetEnum{"quil_mgmt_env_get_enum_by_name", "an ENUM"};
constexpr AccessorTexts kGetEnet{"quil_mgmt_env_get_enet_addr_by_name", "an enet_addr"};
constexpr AccessorTexts kGetString{"quil_mgmt_env_get_string_by_name", "a string"};
constexpr AccessorTexts kGetUint{"quil_mgmt_env_get_uint_by_name", "a UINT"};
constexpr AccessorTexts kSetUint8{"quil_mgmt_env_set_uint8_by_name", "a uint8_t"};
constexpr AccessorTexts kSetUint16{"quil_mgmt_env_set_uint16_by_name", "a uint16_t"};
constexpr AccessorTexts kSetUint32{"quil_mgmt_env_set_uint32_by_name", "a uint32_t"};
constexpr AccessorTexts kSetEnum{"quil_mgmt_env_set_enum_by_name", "an ENUM"};
constexpr AccessorTexts kSetEnet{"quil_mgmt_env_set_enet_addr_by_name", "an enet_addr"};
constexpr AccessorTexts kSetString{"quil_mgmt_env_set_string_by_name", "a string"};

// Looks the name up and checks its type; logs and returns -501 on failure, else the row.
int32_t checkedRow(const AccessorTexts& texts, const char* name, bool (*accepts)(uint32_t),
                   int32_t absent_code, int32_t type_code) {
    int32_t index = quil_mgmt_env_lookup_index_by_name(name);
    if (index < 0) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, absent_code, "%s: %s not found in env lookup table!",
                     texts.function, name ? name : "(null)");
        return QUIL_ERR_INVALID_ARG;
    }
    if (!accepts(row(index).type)) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, type_code, "%s: %s is not %s!", texts.function, name,
                     texts.not_a);
        return QUIL_ERR_INVALID_ARG;
    }
    return index;
}

template <uint32_t Type>
bool isType(uint32_t type) {
    return type == Type;
}
bool isUint(uint32_t type) {
    return type == MGMT_ENV_TYPE_UINT8 || type == MGMT_ENV_TYPE_UINT16 ||
           type == MGMT_ENV_TYPE_UINT32;
}

int32_t readSlot(int32_t index, Image& out) {
    auto& m = manager();
    std::lock_guard lock(m.values_lock);
    const Slot& slot = m.slots[index];
    if (slot.is_set != 1) {
        return QUIL_ERR_NO_DEVICE;
    }
    out = slot.data;
    return QUIL_OK;
}

template <uint32_t Type, class T>
int32_t getNumber(const AccessorTexts& texts, const char* name, T* value) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index = checkedRow(texts, name, isType<Type>, QUIL_ERR_FAILURE, QUIL_OK);
    if (index < 0) return index;
    Image image;
    int32_t result = readSlot(index, image);
    if (result == QUIL_OK && value != nullptr) {
        *value = static_cast<T>(imageNumber(image, valueWidth(Type)));
    }
    return result;
}

void postMessage(const Message& message, uint32_t timeout_ms, const char* failure_text) {
    int32_t result = quil_msg_queue_put(manager().queue, &message, sizeof message, timeout_ms);
    if (result != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "%s", failure_text);
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
}

// The setter algorithm: writes the image into row `index` and reports a change.
int32_t setImage(int32_t index, uint32_t is_volatile, const Image& image) {
    if (index <= 0 || index > quil_mgmt_env_get_num_vars()) {
        return QUIL_ERR_INVALID_ARG;
    }
    auto& m = manager();
    bool changed;
    {
        std::lock_guard lock(m.values_lock);
        Slot& slot = m.slots[index];
        changed = !(slot.is_set == 1 && slot.is_volatile == 0 && slot.data == image);
        if (changed) {
            slot.data = image;
            slot.is_set = 1;
            char text[MGMT_ENV_TEXT_SIZE];
            mgmt_env_var_to_text(index, text);  // takes no lock: the slot is read below
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "Setting ENV variable[%3d]: %s = %s",
                         index, row(index).name, text);
        }
        slot.is_volatile = is_volatile;
    }
    int32_t attr_b = row(index).attr_b;
    if (changed && attr_b != -1 && (attr_b & 8) != 0) {
        postMessage(Message{MGMT_ENV_ACTION_VAR_CHANGED, static_cast<uint32_t>(index), 0},
                    QUIL_WAIT_FOREVER, "quil_rtos_queue_put error!");
    }
    return QUIL_OK;
}

template <uint32_t Type>
int32_t setNumber(const AccessorTexts& texts, const char* name, uint32_t is_volatile,
                  uint32_t value) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index = checkedRow(texts, name, isType<Type>, QUIL_ERR_FAILURE, QUIL_OK);
    if (index < 0) return index;
    if constexpr (Type == MGMT_ENV_TYPE_ENUM) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s(%s) called", texts.function, name);
    } else {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s(%s) called with value: %d",
                     texts.function, name, static_cast<int>(value));
    }
    return setImage(index, is_volatile, numberImage(value, valueWidth(Type)));
}

// A text through the 254-character bounded copy: a longer text is stored empty.
Image textImage(const char* value) {
    Image image{};
    if (vorna_strcpy_s(reinterpret_cast<char*>(image.data()), MGMT_ENV_VALUE_SIZE - 1, value) !=
        0) {
        image[0] = 0;
    }
    return image;
}

const char* const kLanguages[] = {"ENGLISH",      "FRENCH",       "GERMAN", "SPANISH",
                                  "ITALIAN",      "PORTUGUESE",   "KOREAN", "JAPANESE",
                                  "CHINESE_TRAD", "CHINESE_SIMP", "GREEK"};

// Every value back to its default; the messages queued behind the reset are dropped.
int32_t resetToDefaults(Manager& m) {
    {
        std::lock_guard lock(m.values_lock);
        for (int32_t i = 1; i <= quil_mgmt_env_get_num_vars(); ++i) {
            m.slots[i] = Slot{1, 0, m.defaults[i]};
        }
    }
    return quil_msg_queue_flush(m.queue);
}

void notifyCallbacks(Manager& m, uint32_t event, uint32_t argument) {
    uint32_t count = m.callback_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        m.callbacks[i].function(m.callbacks[i].context, event, &argument);
    }
}

void managerThread(void*) {
    quil_rtos_thread_set_name("Vorna-MgmtEnv");
    auto& m = manager();
    for (;;) {
        Message message{};
        uint32_t length = 0;
        int32_t result =
            quil_msg_queue_get(m.queue, &message, sizeof message, QUIL_WAIT_FOREVER, &length);
        if (result == QUIL_ERR_ABORT) return;
        if (result != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "quil_rtos_queue_get error!");
            quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
        }
        uint32_t event = 0;
        uint32_t argument = 0;
        switch (message.action) {
            case MGMT_ENV_ACTION_RESET:
            case MGMT_ENV_ACTION_RESET_STORAGE:
                result = resetToDefaults(m);
                if (result != QUIL_OK) {
                    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "quil_rtos_queue_flush error!");
                    quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
                }
                event = message.action == MGMT_ENV_ACTION_RESET ? MGMT_ENV_EVENT_RESET
                                                                : MGMT_ENV_EVENT_RESET_STORAGE;
                break;
            case MGMT_ENV_ACTION_VAR_CHANGED:
                event = MGMT_ENV_EVENT_VAR_CHANGED;
                argument = message.arg;
                break;
            case MGMT_ENV_ACTION_NOTIFY:
                event = message.event;
                argument = message.arg;
                break;
            case MGMT_ENV_ACTION_EXIT:
                m.stop.store(true);
                return;
            default:
                MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_NOT_INIT,
                             "Unknown action in message!");
                continue;
        }
        notifyCallbacks(m, event, argument);
    }
}

void monitorThread(void*) {
    quil_rtos_thread_set_name("Vorna-EnvMon");
    auto& m = manager();
    while (!m.stop.load()) {
        if (m.polling.load()) {
            mgmt_env_stores_poll();
        }
        if (quil_rtos_thread_sleep(500) == QUIL_ERR_ABORT) return;
    }
}

quil_rtos_thread createThread(const char* name, quil_rtos_thread_entry entry) {
    quil_rtos_thread_attr attr{};
    attr.name = name;
    attr.priority = 5;
    attr.stack_size = 4096;
    attr.entry = entry;
    attr.auto_start = 1;
    quil_rtos_thread thread = nullptr;
    int32_t result = quil_rtos_thread_create(&thread, &attr);
    if (result != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "Cannot create thread: %s!", name);
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
    return thread;
}

struct ThreadTexts {
    const char* join_failed;    // it did not end within its grace
    const char* delete_failed;  // any other failure
    const char* kept;           // what the exit keeps for a thread that still runs
};

// Deletes a thread and forgets its handle. False when it did not stop within its grace: it
// could not be joined, still runs, and its handle is kept. The failure line is the fixed text
// of the step that failed; what is kept for the thread follows on a line of its own.
bool deleteThread(quil_rtos_thread& thread, const ThreadTexts& texts) {
    if (thread == nullptr) return true;
    const int32_t result = quil_rtos_thread_delete(thread);
    if (result != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "%s",
                     result == QUIL_ERR_TIMEOUT ? texts.join_failed : texts.delete_failed);
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "%s", texts.kept);
        return false;
    }
    thread = nullptr;
    return true;
}

void loadCache() {
    auto& m = manager();
    std::lock_guard lock(m.values_lock);
    m.slots.fill(Slot{});
    for (int32_t i = 1; i <= quil_mgmt_env_get_num_vars(); ++i) {
        m.slots[i] = Slot{1, 0, m.defaults[i]};
    }
}

void clearState() {
    auto& m = manager();
    std::lock_guard lock(m.values_lock);
    m.slots.fill(Slot{});
    m.defaults.fill(Image{});
    m.callback_count.store(0);
    m.callbacks.fill(Callback{});
    m.mode = 0;
}

const char* const kUserMessages[] = {"Resetting to factory defaults (GPIO-initiated)"};

}  // namespace

// ---- lookups ----------------------------------------------------------------------------------

int32_t quil_mgmt_env_lookup_index_by_name(const char* name) {
    if (name == nullptr) return -1;
    const mgmt_env_lookup_entry* table = mgmt_env_lookup_table();
    for (int32_t i = 0; std::strcmp(table[i].name, kEndMarker) != 0; ++i) {
        if (std::strcmp(table[i].name, name) == 0) return i;
    }
    return -1;
}

int32_t quil_mgmt_env_get_num_vars() {
    static const int32_t count = [] {
        const mgmt_env_lookup_entry* table = mgmt_env_lookup_table();
        int32_t rows = 0;
        while (rows < 300 && std::strcmp(table[rows].name, kEndMarker) != 0) ++rows;
        return rows - 1;
    }();
    return count;
}

bool mgmt_env_is_secret_index(int32_t index) {
    if (index <= 0 || index > quil_mgmt_env_get_num_vars()) return false;
    const auto& entry = row(index);
    if (entry.type != MGMT_ENV_TYPE_STRING) return false;
    const char* name = entry.name;
    size_t length = std::strlen(name);
    return std::strstr(name, "password") != nullptr || std::strstr(name, "secret") != nullptr ||
           (length > 4 && std::strcmp(name + length - 4, "_key") == 0);
}

const char* mgmt_env_loggable_value(int32_t index, const char* value) {
    if (value == nullptr) return "";
    return mgmt_env_is_secret_index(index) && *value != '\0' ? kMgmtEnvMaskedValue : value;
}

// ---- getters ----------------------------------------------------------------------------------

int32_t quil_mgmt_env_get_uint8_by_name(const char* name, uint8_t* value) {
    return getNumber<MGMT_ENV_TYPE_UINT8>(kGetUint8, name, value);
}
int32_t quil_mgmt_env_get_uint16_by_name(const char* name, uint16_t* value) {
    return getNumber<MGMT_ENV_TYPE_UINT16>(kGetUint16, name, value);
}
int32_t quil_mgmt_env_get_uint32_by_name(const char* name, uint32_t* value) {
    return getNumber<MGMT_ENV_TYPE_UINT32>(kGetUint32, name, value);
}
int32_t quil_mgmt_env_get_enum_by_name(const char* name, int32_t* value) {
    return getNumber<MGMT_ENV_TYPE_ENUM>(kGetEnum, name, value);
}

int32_t quil_mgmt_env_get_uint_by_name(const char* name, uint32_t* value) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index = checkedRow(kGetUint, name, isUint, QUIL_ERR_FAILURE, QUIL_OK);
    if (index < 0) return index;
    Image image;
    int32_t result = readSlot(index, image);
    if (result == QUIL_OK && value != nullptr)
        *value = imageNumber(image, valueWidth(row(index).type));
    return result;
}

int32_t quil_mgmt_env_get_enet_addr_by_name(const char* name, uint8_t value[6]) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index =
        checkedRow(kGetEnet, name, isType<MGMT_ENV_TYPE_ENET_ADDR>, QUIL_ERR_FAILURE, QUIL_OK);
    if (index < 0) return index;
    Image image;
    int32_t result = readSlot(index, image);
    if (result == QUIL_OK && value != nullptr) std::memcpy(value, image.data(), 6);
    return result;
}

int32_t quil_mgmt_env_get_string_by_name(const char* name, char* value, uint32_t length) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index =
        checkedRow(kGetString, name, isType<MGMT_ENV_TYPE_STRING>, QUIL_ERR_FAILURE, QUIL_OK);
    if (index < 0) return index;
    Image image;
    int32_t result = readSlot(index, image);
    if (result == QUIL_OK && value != nullptr && length > 0) {
        uint32_t count = length < MGMT_ENV_VALUE_SIZE ? length : MGMT_ENV_VALUE_SIZE;
        std::memcpy(value, image.data(), count - 1);
        value[count - 1] = '\0';
    }
    return result;
}

uint8_t quil_mgmt_env_get_codec_indicator() {
    uint8_t value = 0;
    return quil_mgmt_env_get_uint8_by_name("vorna.codec_indicator", &value) == QUIL_OK ? value : 0;
}

uint8_t quil_mgmt_env_get_decoder_watermark_size() {
    uint8_t value = 0;
    return quil_mgmt_env_get_uint8_by_name("vorna.decoder_watermark_size", &value) == QUIL_OK
               ? value
               : 0;
}

// ---- setters ----------------------------------------------------------------------------------

int32_t quil_mgmt_env_set_uint8_by_name(const char* name, uint32_t is_volatile, uint32_t value) {
    return setNumber<MGMT_ENV_TYPE_UINT8>(kSetUint8, name, is_volatile, value & 0xFFu);
}
int32_t quil_mgmt_env_set_uint16_by_name(const char* name, uint32_t is_volatile, uint32_t value) {
    return setNumber<MGMT_ENV_TYPE_UINT16>(kSetUint16, name, is_volatile, value & 0xFFFFu);
}
int32_t quil_mgmt_env_set_uint32_by_name(const char* name, uint32_t is_volatile, uint32_t value) {
    return setNumber<MGMT_ENV_TYPE_UINT32>(kSetUint32, name, is_volatile, value);
}
int32_t quil_mgmt_env_set_enum_by_name(const char* name, uint32_t is_volatile, int32_t value) {
    return setNumber<MGMT_ENV_TYPE_ENUM>(kSetEnum, name, is_volatile, static_cast<uint32_t>(value));
}

int32_t quil_mgmt_env_set_enet_addr_by_name(const char* name, uint32_t is_volatile,
                                            const uint8_t value[6]) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index =
        checkedRow(kSetEnet, name, isType<MGMT_ENV_TYPE_ENET_ADDR>, QUIL_ERR_FAILURE, QUIL_OK);
    if (index < 0) return index;
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s(%s) called", kSetEnet.function, name);
    if (value == nullptr) return QUIL_ERR_NULL_PTR;
    Image image{};
    std::memcpy(image.data(), value, 6);
    return setImage(index, is_volatile, image);
}

int32_t quil_mgmt_env_set_string_by_name(const char* name, uint32_t is_volatile,
                                         const char* value) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index = checkedRow(kSetString, name, isType<MGMT_ENV_TYPE_STRING>, QUIL_ERR_INVALID_ARG,
                               QUIL_ERR_INVALID_ARG);
    if (index < 0) return index;
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s(%s) called", kSetString.function, name);
    return setImage(index, is_volatile, textImage(value ? value : ""));
}

int32_t quil_mgmt_env_set_mac_addr(uint32_t is_volatile, const uint8_t value[6]) {
    if (is_volatile == 0) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK,
                     "Cannot store mac_addr in non-volatile storage in non debug builds!");
        return QUIL_ERR_INVALID_ARG;
    }
    return quil_mgmt_env_set_enet_addr_by_name("vorna.mac_addr", is_volatile, value);
}

namespace {

// The largest number a store may give a variable of the type.
uint32_t storeWidthMaximum(uint32_t type) {
    switch (type) {
        case MGMT_ENV_TYPE_UINT8:
            return 0xFFu;
        case MGMT_ENV_TYPE_UINT16:
            return 0xFFFFu;
        default:
            return UINT32_MAX;
    }
}

// A store's integer for a row that asks for its range to be kept, clamped into it.
uint32_t clampToRange(const mgmt_env_lookup_entry& entry, const char* name, uint32_t number) {
    if (entry.store_kind != MGMT_ENV_STORE_INTEGER || entry.range_check != MGMT_ENV_RANGE_CLAMPED) {
        return number;
    }
    if (number < entry.min) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                     "Configure parameter %s value %d below legal range clamping to minimum: %d",
                     name, static_cast<int>(number), static_cast<int>(entry.min));
        return entry.min;
    }
    if (number > entry.max) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                     "Configure parameter %s value %d above legal range clamping to maximum: %d",
                     name, static_cast<int>(number), static_cast<int>(entry.max));
        return entry.max;
    }
    return number;
}

// Cut to its width, a larger number would wrap (256 would turn an 8-bit switch off), and
// some rows' ranges reach past their width: such a number takes the width's largest value.
uint32_t clampToWidth(const mgmt_env_lookup_entry& entry, const char* name, uint32_t number) {
    const uint32_t widest = storeWidthMaximum(entry.type);
    if (number <= widest) return number;
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                 "Configure parameter %s value %u above the range of its type clamping to "
                 "maximum: %u",
                 name, number, widest);
    return widest;
}

int32_t setConfiguredValue(const mgmt_env_lookup_entry& entry, const char* name, uint32_t number,
                           const char* text) {
    const uint32_t is_volatile = (static_cast<uint32_t>(entry.attr_b) >> 1) & 1u;
    switch (entry.type) {
        case MGMT_ENV_TYPE_UINT8:
            return quil_mgmt_env_set_uint8_by_name(name, is_volatile, number & 0xFFu);
        case MGMT_ENV_TYPE_UINT16:
            return quil_mgmt_env_set_uint16_by_name(name, is_volatile, number & 0xFFFFu);
        case MGMT_ENV_TYPE_UINT32:
            return quil_mgmt_env_set_uint32_by_name(name, is_volatile, number);
        case MGMT_ENV_TYPE_ENUM:
            return quil_mgmt_env_set_enum_by_name(name, is_volatile, static_cast<int32_t>(number));
        case MGMT_ENV_TYPE_STRING:
            return quil_mgmt_env_set_string_by_name(name, is_volatile, text ? text : "");
        default:
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                         "cQUIL_MGMT_CFG::set_config_parameter_to_env_mgr: Config type %d not "
                         "supported, ignoring %s setting",
                         static_cast<int>(entry.type), name);
            return QUIL_ERR_FAILURE;
    }
}

}  // namespace

int32_t mgmt_env_set_config_parameter(const char* name, uint32_t number, const char* text) {
    int32_t index = quil_mgmt_env_lookup_index_by_name(name);
    if (index < 0) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                     "cQUIL_MGMT_CFG::set_config_parameter_to_env_mgr - Error parameter %s not "
                     "found, ignoring ...",
                     name);
        return QUIL_ERR_FAILURE;
    }
    const auto& entry = row(index);
    if (entry.configurable != MGMT_ENV_CONFIGURABLE) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                     "cQUIL_MGMT_CFG::set_config_parameter_to_env_mgr - Error parameter %s not "
                     "configurable, ignoring ...",
                     name);
        return QUIL_ERR_FAILURE;
    }
    number = clampToWidth(entry, name, clampToRange(entry, name, number));
    return setConfiguredValue(entry, name, number, text);
}

// ---- defaults ---------------------------------------------------------------------------------

namespace {

int32_t setVarToDefault(int32_t index, uint32_t is_volatile) {
    const auto& entry = row(index);
    const Image& image = manager().defaults[index];
    const char* name = entry.name;
    int32_t result;
    switch (entry.type) {
        case MGMT_ENV_TYPE_UINT8:
        case MGMT_ENV_TYPE_UINT16:
        case MGMT_ENV_TYPE_UINT32: {
            uint32_t value = imageNumber(image, valueWidth(entry.type));
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                         "cQUIL_MGMT_CFG: setting parameter %s = %d", name,
                         static_cast<int>(value));
            result = entry.type == MGMT_ENV_TYPE_UINT8
                         ? quil_mgmt_env_set_uint8_by_name(name, is_volatile, value)
                     : entry.type == MGMT_ENV_TYPE_UINT16
                         ? quil_mgmt_env_set_uint16_by_name(name, is_volatile, value)
                         : quil_mgmt_env_set_uint32_by_name(name, is_volatile, value);
            break;
        }
        case MGMT_ENV_TYPE_STRING: {
            const char* text = reinterpret_cast<const char*>(image.data());
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                         "cQUIL_MGMT_CFG: setting parameter %s =  \"%s\"", name,
                         mgmt_env_loggable_value(index, text));
            result = quil_mgmt_env_set_string_by_name(name, is_volatile, text);
            break;
        }
        case MGMT_ENV_TYPE_ENUM: {
            int32_t value = static_cast<int32_t>(imageNumber(image, 4));
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                         "cQUIL_MGMT_CFG: setting parameter %s =  %i", name, value);
            result = quil_mgmt_env_set_enum_by_name(name, is_volatile, value);
            break;
        }
        case MGMT_ENV_TYPE_ENET_ADDR:
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK,
                         "cQUIL_MGMT_CFG: setting parameter %s = %02X-%02X-%02X-%02X-%02X-%02X",
                         name, image[0], image[1], image[2], image[3], image[4], image[5]);
            result = quil_mgmt_env_set_enet_addr_by_name(name, is_volatile, image.data());
            break;
        default:
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "%s: %s is an unknown entry type!",
                         "set_var_to_default_legacy", name);
            return QUIL_ERR_INVALID_ARG;
    }
    if (result != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                     "cQUIL_MGMT_CFG: Failed to set default on %s config parameter", name);
    }
    return result;
}

}  // namespace

int32_t quil_mgmt_env_set_default_by_name(const char* name, uint32_t is_volatile) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    int32_t index = quil_mgmt_env_lookup_index_by_name(name);
    if (index < 0) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
                     "%s: %s not found in env lookup table!", "quil_mgmt_env_set_default_by_name",
                     name ? name : "(null)");
        return QUIL_ERR_INVALID_ARG;
    }
    return setVarToDefault(index, is_volatile);
}

int32_t mgmt_env_set_var_to_default_by_index(uint32_t is_volatile, int32_t index) {
    if (!manager().initialized.load()) return QUIL_ERR_NOT_INIT;
    if (index <= 0 || index > quil_mgmt_env_get_num_vars()) return QUIL_ERR_INVALID_ARG;
    return setVarToDefault(index, is_volatile);
}

int32_t mgmt_env_get_compiled_default_by_index(int32_t index, void* buffer, uint32_t size,
                                               uint32_t* length) {
    if (index <= 0 || index > quil_mgmt_env_get_num_vars()) return QUIL_ERR_INVALID_ARG;
    uint32_t width = valueWidth(row(index).type);
    if (buffer == nullptr || length == nullptr || size < width) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
    const Image& image = manager().defaults[index];
    std::memcpy(buffer, image.data(), width);
    *length = width;
    if (row(index).type == MGMT_ENV_TYPE_STRING) {
        static_cast<char*>(buffer)[width - 1] = '\0';
        *length = static_cast<uint32_t>(std::strlen(static_cast<char*>(buffer))) + 1;
    }
    return QUIL_OK;
}

// ---- text form --------------------------------------------------------------------------------

void mgmt_env_var_to_text(int32_t index, char (&text)[MGMT_ENV_TEXT_SIZE]) {
    text[0] = '\0';
    if (index < 0 || index >= static_cast<int32_t>(MGMT_ENV_MAX_ROWS) ||
        index > quil_mgmt_env_get_num_vars() + 1) {
        return;
    }
    const auto& entry = row(index);
    const Image& image = manager().slots[index].data;
    if (std::strcmp(entry.name, "vorna.language") == 0) {
        uint32_t language = imageNumber(image, 4);
        std::snprintf(text, sizeof text, "%s", language < 11 ? kLanguages[language] : "???");
        return;
    }
    switch (entry.type) {
        case MGMT_ENV_TYPE_UNDEFINED:
            std::snprintf(text, sizeof text, "[Undefined - error?]");
            break;
        case MGMT_ENV_TYPE_DEPRECATED:
            std::snprintf(text, sizeof text, "[Deprecated]");
            break;
        case MGMT_ENV_TYPE_UINT8:
        case MGMT_ENV_TYPE_UINT16:
            std::snprintf(text, sizeof text, "%i",
                          static_cast<int>(imageNumber(image, valueWidth(entry.type))));
            break;
        case MGMT_ENV_TYPE_UINT32:
        case MGMT_ENV_TYPE_ENUM:
            std::snprintf(text, sizeof text, "%i", static_cast<int32_t>(imageNumber(image, 4)));
            break;
        case MGMT_ENV_TYPE_STRING: {
            const char* value = reinterpret_cast<const char*>(image.data());
            std::snprintf(text, sizeof text, "%.48s", mgmt_env_loggable_value(index, value));
            break;
        }
        case MGMT_ENV_TYPE_ENET_ADDR:
            std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", image[0], image[1],
                          image[2], image[3], image[4], image[5]);
            break;
        default:
            std::snprintf(text, sizeof text, "[Default - Error?]");
            break;
    }
}

namespace {

template <class Write>
void forEachListLine(Write write) {
    char line[160];
    std::snprintf(line, sizeof line, "Environment Variables[%d]:", quil_mgmt_env_get_num_vars());
    write(line);
    for (int32_t i = 1; i <= quil_mgmt_env_get_num_vars(); ++i) {
        char text[MGMT_ENV_TEXT_SIZE];
        {
            std::lock_guard lock(manager().values_lock);
            mgmt_env_var_to_text(i, text);
        }
        std::snprintf(line, sizeof line, "ENV variable[%3d]:  %50s = %s", i, row(i).name, text);
        write(line);
    }
}

}  // namespace

void quil_mgmt_env_log_var_list() {
    forEachListLine(
        [](const char* line) { MGMT_ENV_LOG(QUIL_EVENT_LEVEL_DEBUG, QUIL_OK, "%s", line); });
}

void quil_mgmt_env_log_var_list_to_file(FILE* file) {
    if (file == nullptr) return;
    forEachListLine([file](const char* line) { std::fprintf(file, "%s\n", line); });
}

// ---- callbacks and notifications --------------------------------------------------------------

int32_t quil_mgmt_env_register_cback(quil_mgmt_env_cback callback, void* context) {
    auto& m = manager();
    if (!m.initialized.load()) return QUIL_ERR_NOT_INIT;
    if (callback == nullptr) {
        // The manager thread calls every entry: an empty one would crash it later.
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_ERROR, QUIL_ERR_INVALID_ARG, "%s: a null callback is refused",
                     "quil_mgmt_env_register_cback");
        return QUIL_ERR_INVALID_ARG;
    }
    std::lock_guard lock(m.register_lock);
    uint32_t count = m.callback_count.load();
    if (count >= MGMT_ENV_MAX_CALLBACKS) return QUIL_ERR_NO_ROOM;
    m.callbacks[count] = Callback{callback, context};
    m.callback_count.store(count + 1, std::memory_order_release);
    return QUIL_OK;
}

void quil_mgmt_env_reset() {
    if (!manager().initialized.load()) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    postMessage(Message{MGMT_ENV_ACTION_RESET, 0, 0}, QUIL_WAIT_FOREVER, "Cannot queue message!");
}

void quil_mgmt_env_reset_storage() {
    if (!manager().initialized.load()) quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    postMessage(Message{MGMT_ENV_ACTION_RESET_STORAGE, 0, 0}, QUIL_WAIT_FOREVER,
                "Cannot queue message!");
}

void quil_mgmt_env_notify_env_users(uint32_t event, const uint32_t* argument) {
    bool known = event == 16 || event == 32 || event == 64 || event == 128;
    if (!manager().initialized.load() || !known)
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    Message message{MGMT_ENV_ACTION_NOTIFY, argument ? *argument : 0u, event};
    if (quil_msg_queue_put(manager().queue, &message, sizeof message, QUIL_NO_WAIT) != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_OK, "%s: Cannot queue message!",
                     "quil_mgmt_env_notify_env_users");
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
}

// ---- life cycle -------------------------------------------------------------------------------

int32_t quil_mgmt_env_init(uint32_t mode) {
    auto& m = manager();
    if (m.initialized.load()) return QUIL_ERR_NOT_INIT;
    // A thread an earlier exit could not stop still uses the queue and state.
    if (m.manager_thread != nullptr || m.monitor_thread != nullptr) return QUIL_ERR_NOT_INIT;
    for (int32_t language = 0; language <= 10; ++language) {
        int32_t result =
            quil_event_register_user_msg_lut(QUIL_EVENT_CAT_MGMT_ENV, language, kUserMessages, 1);
        if (result != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result,
                         "Failed quil_event_register_user_msg_lut call!");
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "Cannot register customer message!");
            quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
        }
    }
    MGMT_ENV_LOG(QUIL_EVENT_LEVEL_INFO, QUIL_OK, "Environment manager is enabled");
    clearState();
    m.mode = mode;
    if (static_cast<uint32_t>(quil_mgmt_env_get_num_vars()) > kMaxVariables) {
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
    for (int32_t i = 1; i <= quil_mgmt_env_get_num_vars(); ++i) {
        m.defaults[i] = compiledDefault(i);
    }
    m.stop.store(false);
    int32_t result = quil_msg_queue_create(&m.queue, "mgmt_env_msg_queue", sizeof(Message), 100);
    if (result != QUIL_OK) {
        MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, result, "Cannot create RTOS message queue!");
        quil_assert(QUIL_EVENT_LEVEL_CRITICAL, __func__, __LINE__);
    }
    m.manager_thread = createThread("mgmt_env_thread", managerThread);
    m.polling.store(true);
    m.monitor_thread = createThread("mgmt_env_event_thread", monitorThread);
    loadCache();
    m.initialized.store(true);
    mgmt_env_stores_load();
    return QUIL_OK;
}

void quil_mgmt_env_exit() {
    auto& m = manager();
    m.initialized.store(false);
    if (m.queue != nullptr) {
        Message message{MGMT_ENV_ACTION_EXIT, 0, 0};
        if (quil_msg_queue_put(m.queue, &message, sizeof message, QUIL_WAIT_FOREVER) != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "Cannot exit the environment manager!");
        }
    }
    m.stop.store(true);
    // A thread that did not stop within its grace still runs: what it uses (the queue, the
    // values and callbacks for the manager thread, the stores for the monitor thread) is kept,
    // and so is its handle, for a later exit to try the delete again.
    const bool manager_running = !deleteThread(
        m.manager_thread, {"Failed to join the fsm thread!", "Failed to remove fsm thread!",
                           "Keeping the fsm thread's queue and state"});
    const bool monitor_running =
        !deleteThread(m.monitor_thread, {"Failed to join the monitoring thread!",
                                         "Failed to remove the monitoring thread!",
                                         "Keeping the monitoring thread's stores"});
    if (!manager_running) {
        if (m.queue != nullptr && quil_msg_queue_delete(m.queue, 1) != QUIL_OK) {
            MGMT_ENV_LOG(QUIL_EVENT_LEVEL_CRITICAL, QUIL_ERR_FAILURE,
                         "Failed to delete the event queue!");
        }
        m.queue = nullptr;
    }
    if (!monitor_running) {
        mgmt_env_stores_destroy();
    }
    if (!manager_running) {
        clearState();
    }
}
