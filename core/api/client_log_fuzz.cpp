// libFuzzer target: the application's text given to vorna_client_log_set_session_log_id and
// vorna_client_log, with any source and level. Checks what every log line relies on: a session
// log id is taken only when it is 36 hexadecimal digits and hyphens other than the all-zero
// default (else the old one stays), the id field of every entry is such an id and its text
// one bounded line with no control character but a tab whatever the text tried, and the log
// export refuses exactly the unknown sources and levels.
//
// Input: one byte of source (low 3 bits, 0..7) and level (the rest, taken as -1..6), then the
// text up to its first zero byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/vorna_client_log.h"
#include "core/runtime/event_log.h"
#include "core/runtime/quil_result.h"
#include "testing/support/temp_folder.h"

namespace {

constexpr char kDefaultId[] = "00000000-0000-0000-0000-000000000000";

bool idCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

bool wellFormedId(const char* id) {
    if (id == nullptr || std::strlen(id) != QUIL_EVENT_SESSION_LOG_ID_LEN) return false;
    for (size_t i = 0; i < QUIL_EVENT_SESSION_LOG_ID_LEN; ++i) {
        if (!idCharacter(id[i])) return false;
    }
    return true;
}

// On the log's writer thread.
void onEntry(const quil_event_log_record* record, void*) {
    if (!wellFormedId(record->session_log_id)) std::abort();
    // The text stays within its entry and on its own line, and holds no control character
    // but a tab.
    if (record->message == nullptr || std::strlen(record->message) >= QUIL_EVENT_TEXT_SIZE)
        std::abort();
    for (const char* p = record->message; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\t') || c == 0x7F) std::abort();
    }
}

// The log writes to the callback only; its folder (for the old-file clean-up) is a fresh one.
bool openLog() {
    static const vorna::testing::TempFolder folder("client_log_fuzz");
    static const std::string path = folder.str();
    quil_event_init_params params{};
    params.app_name = "client_log_fuzz";
    params.log_folder = path.c_str();
    params.callback = onEntry;
    params.reopen = true;
    if (quil_event_init(&params) != QUIL_OK) std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const bool ready = openLog();
    (void)ready;
    const uint32_t source = data[0] & 0x7;
    const int32_t level = static_cast<int32_t>(data[0] >> 3) % 8 - 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    char before[QUIL_EVENT_SESSION_LOG_ID_LEN + 1];
    quil_event_get_session_log_id(before);
    const bool acceptable =
        wellFormedId(text.c_str()) && std::strcmp(text.c_str(), kDefaultId) != 0;
    const int32_t result = vorna_client_log_set_session_log_id(text.c_str());
    if ((result == QUIL_OK) != acceptable) std::abort();
    char after[QUIL_EVENT_SESSION_LOG_ID_LEN + 1];
    quil_event_get_session_log_id(after);
    if (std::strcmp(after, acceptable ? text.c_str() : before) != 0) std::abort();

    const bool known = source <= VORNA_CLIENT_LOG_SOURCE_BROKER && level >= 0 && level <= 4;
    const int32_t logged = vorna_client_log(source, level, 0, text.c_str());
    if (logged != (known ? 0 : VORNA_CLIENT_LOG_REJECTED)) std::abort();
    if (vorna_client_log(source, level, 0, nullptr) != VORNA_CLIENT_LOG_REJECTED) std::abort();
    return 0;
}
