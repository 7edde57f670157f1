// Numbered user messages: per category and language a borrowed table of texts.
#include <cstdio>
#include <mutex>

#include "core/runtime/event_log_internal.h"

namespace vorna::runtime {
namespace {

struct MessageTable {
    const char* const* texts = nullptr;
    uint32_t count = 0;
};

std::mutex gTablesLock;
MessageTable gTables[QUIL_EVENT_CAT_MAX][QUIL_EVENT_LANGUAGE_MAX + 1];

const char* lookUp(int32_t category, uint32_t language, uint32_t id) {
    std::lock_guard lock(gTablesLock);
    const MessageTable& own = gTables[category][language];
    if (id < own.count) {
        return own.texts[id];
    }
    const MessageTable& fallback = gTables[category][0];
    return id < fallback.count ? fallback.texts[id] : nullptr;
}

}  // namespace

void clearUserMessages() {
    std::lock_guard lock(gTablesLock);
    for (auto& row : gTables) {
        for (auto& table : row) {
            table = MessageTable{};
        }
    }
}

}  // namespace vorna::runtime

int32_t quil_event_register_user_msg_lut(int32_t category, int32_t language,
                                         const char* const* texts, uint32_t count) {
    if (category < 0 || category >= QUIL_EVENT_CAT_MAX || language < 0 ||
        language > QUIL_EVENT_LANGUAGE_MAX) {
        return QUIL_ERR_INVALID_ARG;
    }
    if (texts == nullptr) {
        return QUIL_ERR_NULL_PTR;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (texts[i] == nullptr) {
            return QUIL_ERR_NULL_PTR;
        }
    }
    std::lock_guard lock(vorna::runtime::gTablesLock);
    vorna::runtime::gTables[category][language] = {texts, count};
    return QUIL_OK;
}

int32_t quil_event_set_language(uint32_t language) {
    if (language > QUIL_EVENT_LANGUAGE_MAX) {
        return QUIL_ERR_INVALID_ARG;
    }
    vorna::runtime::eventLogState().language.store(language, std::memory_order_relaxed);
    return QUIL_OK;
}

const char* quil_event_get_user_msg(int32_t category, uint32_t id) {
    if (category < 0 || category >= QUIL_EVENT_CAT_MAX) {
        return nullptr;
    }
    uint32_t language = vorna::runtime::eventLogState().language.load(std::memory_order_relaxed);
    return vorna::runtime::lookUp(category, language, id);
}

int32_t quil_event_log_user_msg_va(int32_t category, int32_t level, int32_t code, uint32_t id,
                                   va_list args) {
    const char* text = quil_event_get_user_msg(category, id);
    if (text == nullptr) {
        return mQUIL_EVENT_LOG_MESSAGE(category, level, code,
                                       "ERROR - could not get user msg for %d : %u",
                                       static_cast<int>(category), id);
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The registering module owns both the text and the arguments that match it.
    return quil_event_log_message_va(category, level, code, text, args);
#pragma GCC diagnostic pop
}

int32_t quil_event_log_user_msg_va2(int32_t category, int32_t level, int32_t code, uint32_t id,
                                    va_list args) {
    return quil_event_log_user_msg_va(category, level, code, id, args);
}

int32_t quil_event_log_user_msg(int32_t category, int32_t level, int32_t code, uint32_t id, ...) {
    if (!quil_event_is_initialized() || level < 0 || level > QUIL_EVENT_LEVEL_PROMISCUOUS) {
        return QUIL_OK;
    }
    if (category < 0 || category >= QUIL_EVENT_CAT_MAX) {
        return QUIL_ERR_INVALID_ARG;
    }
    va_list args;
    va_start(args, id);
    int32_t result = quil_event_log_user_msg_va(category, level, code, id, args);
    va_end(args);
    return result;
}
