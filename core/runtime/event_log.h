// The event log: numbered categories, levels 0..4, one writer thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/runtime/quil_result.h"
#include "core/runtime/vorna_export.h"

// Event-log categories; the names are those of the category table.
enum quil_event_category : int32_t {
    QUIL_EVENT_CAT_UNKNOWN = 0,
    QUIL_EVENT_CAT_RTOS = 1,
    QUIL_EVENT_CAT_MEM_UTIL = 2,
    QUIL_EVENT_CAT_SOCK_UTIL = 3,
    QUIL_EVENT_CAT_PKT_UTIL = 4,
    QUIL_EVENT_CAT_ASSERT = 5,
    QUIL_EVENT_CAT_RINGBUF = 6,
    QUIL_EVENT_CAT_USB = 7,
    QUIL_EVENT_CAT_USBR = 8,
    QUIL_EVENT_CAT_USBA = 9,
    QUIL_EVENT_CAT_PEG = 10,
    QUIL_EVENT_CAT_TRECK = 11,
    QUIL_EVENT_CAT_GSOAP = 12,
    QUIL_EVENT_CAT_TRECK_TIMER = 13,
    QUIL_EVENT_CAT_TIMER = 14,
    QUIL_EVENT_CAT_WDT = 15,
    QUIL_EVENT_CAT_ICTL = 16,
    QUIL_EVENT_CAT_INTC = 17,
    QUIL_EVENT_CAT_GPIO = 18,
    QUIL_EVENT_CAT_UART = 19,
    QUIL_EVENT_CAT_DMAC = 20,
    QUIL_EVENT_CAT_DESC = 21,
    QUIL_EVENT_CAT_RDMA = 22,
    QUIL_EVENT_CAT_WDMA = 23,
    QUIL_EVENT_CAT_GMAC = 24,
    QUIL_EVENT_CAT_I2C = 25,
    QUIL_EVENT_CAT_DDC = 26,
    QUIL_EVENT_CAT_ETHER_PHY = 27,
    QUIL_EVENT_CAT_USBOIP = 28,
    QUIL_EVENT_CAT_HDAOIP = 29,
    QUIL_EVENT_CAT_IMG_ENCODER = 30,
    QUIL_EVENT_CAT_IMG_DECODER = 31,
    QUIL_EVENT_CAT_IMG_COMMON = 32,
    QUIL_EVENT_CAT_IMG_FRONTEND = 33,
    QUIL_EVENT_CAT_IPC = 34,
    QUIL_EVENT_CAT_TSIP_IPC = 35,
    QUIL_EVENT_CAT_IXMM = 36,
    QUIL_EVENT_CAT_VIC = 37,
    QUIL_EVENT_CAT_IFEP = 38,
    QUIL_EVENT_CAT_IPOD = 39,
    QUIL_EVENT_CAT_ITSQ = 40,
    QUIL_EVENT_CAT_IECPM = 41,
    QUIL_EVENT_CAT_IDC = 42,
    QUIL_EVENT_CAT_PCI = 43,
    QUIL_EVENT_CAT_FLASH = 44,
    QUIL_EVENT_CAT_PFLASH = 45,
    QUIL_EVENT_CAT_PROMMER = 46,
    QUIL_EVENT_CAT_BMC_I2C = 47,
    QUIL_EVENT_CAT_DSI = 48,
    QUIL_EVENT_CAT_VTIMER = 49,
    QUIL_EVENT_CAT_TEST_UTIL = 50,
    QUIL_EVENT_CAT_HEARTBEAT = 51,
    QUIL_EVENT_CAT_MGMT_SYS = 52,
    QUIL_EVENT_CAT_MGMT_CMI = 53,
    QUIL_EVENT_CAT_MGMT_SESS = 54,
    QUIL_EVENT_CAT_MGMT_MEDIA_X = 55,
    QUIL_EVENT_CAT_MGMT_UI = 56,
    QUIL_EVENT_CAT_MGMT_NET = 57,
    QUIL_EVENT_CAT_MGMT_ENV = 58,
    QUIL_EVENT_CAT_MGMT_VORNA_DATA = 59,
    QUIL_EVENT_CAT_MGMT_PCI = 60,
    QUIL_EVENT_CAT_MGMT_USB = 61,
    QUIL_EVENT_CAT_MGMT_HDA = 62,
    QUIL_EVENT_CAT_MGMT_IMG = 63,
    QUIL_EVENT_CAT_MGMT_UFCC = 64,
    QUIL_EVENT_CAT_MGMT_SEC_CHAN = 65,
    QUIL_EVENT_CAT_MGMT_ENC_KEY = 66,
    QUIL_EVENT_CAT_MGMT_SNMP = 67,
    QUIL_EVENT_CAT_MGMT_DISC = 68,
    QUIL_EVENT_CAT_MGMT_DDC = 69,
    QUIL_EVENT_CAT_MGMT_HEALTH = 70,
    QUIL_EVENT_CAT_MGMT_FW_PROV = 71,
    QUIL_EVENT_CAT_MGMT_BMC = 72,
    QUIL_EVENT_CAT_MGMT_RDP = 73,
    QUIL_EVENT_CAT_MGMT_PWR = 74,
    QUIL_EVENT_CAT_MGMT_TOD = 75,
    QUIL_EVENT_CAT_MGMT_SYS_STRESS = 76,
    QUIL_EVENT_CAT_RSI = 77,
    QUIL_EVENT_CAT_RWDMA_LB = 78,
    QUIL_EVENT_CAT_CERTIFICATE = 79,
    QUIL_EVENT_CAT_AUDIO_CMPRS = 80,
    QUIL_EVENT_CAT_PLOG = 81,
    QUIL_EVENT_CAT_DEBUG_UTIL = 82,
    QUIL_EVENT_CAT_PROTOTYPING = 83,
    QUIL_EVENT_CAT_STRESS = 84,
    QUIL_EVENT_CAT_MGMT_SDC = 85,
    QUIL_EVENT_CAT_VRDMA = 86,
    QUIL_EVENT_CAT_VWDMA = 87,
    QUIL_EVENT_CAT_MGMT_SCHAN = 88,
    QUIL_EVENT_CAT_MGMT_SSIG = 89,
    QUIL_EVENT_CAT_MGMT_FCC = 90,
    QUIL_EVENT_CAT_CRYPT_RAND = 91,
    QUIL_EVENT_CAT_MGMT_DISC_DNS = 92,
    QUIL_EVENT_CAT_MGMT_MFG_TEST = 93,
    QUIL_EVENT_CAT_GFUN = 94,
    QUIL_EVENT_CAT_VGFUN = 95,
    QUIL_EVENT_CAT_VGMAC = 96,
    QUIL_EVENT_CAT_MGMT_PCC = 97,
    QUIL_EVENT_CAT_MGMT_HMI = 98,
    QUIL_EVENT_CAT_SAR = 99,
    QUIL_EVENT_CAT_COMMON = 100,
    QUIL_EVENT_CAT_MGMT_VCHAN = 101,
    QUIL_EVENT_CAT_MGMT_KMP = 102,
    QUIL_EVENT_CAT_VCHAN_PLUGIN = 103,
    QUIL_EVENT_CAT_PLUGIN_TST_OC = 104,
    QUIL_EVENT_CAT_PLUGIN_TST_STRM = 105,
    QUIL_EVENT_CAT_SCP = 106,
    QUIL_EVENT_CAT_MGMT_HDC = 107,
    QUIL_EVENT_CAT_AGENT = 108,
    QUIL_EVENT_CAT_SERVER = 109,
    QUIL_EVENT_CAT_CLIENT = 110,
    QUIL_EVENT_CAT_SCNET = 111,
    QUIL_EVENT_CAT_SOFT_USB = 112,
    QUIL_EVENT_CAT_PERF_PROVIDER_DLL = 113,
    QUIL_EVENT_CAT_VSDP = 114,
    QUIL_EVENT_CAT_TLV = 115,
    QUIL_EVENT_CAT_PRI = 116,
    QUIL_EVENT_CAT_CRYPTO = 117,
    QUIL_EVENT_CAT_MGMT_STAT = 118,
    QUIL_EVENT_CAT_MAILBOX = 119,
    QUIL_EVENT_CAT_EDID = 120,
    QUIL_EVENT_CAT_DMT = 121,
    QUIL_EVENT_CAT_EXTERN = 122,
    QUIL_EVENT_CAT_IMAGE_UPDATE = 123,
    QUIL_EVENT_CAT_MODEL = 124,
    QUIL_EVENT_CAT_NETWORK = 125,
    QUIL_EVENT_CAT_TESTIO = 126,
    QUIL_EVENT_CAT_IPC_2 = 127,
    QUIL_EVENT_CAT_IPOD_2 = 128,
    QUIL_EVENT_CAT_RISC = 129,
    QUIL_EVENT_CAT_VERIF = 130,
    QUIL_EVENT_CAT_MGMT_PERF_MON = 131,
    QUIL_EVENT_CAT_IMAGE_CACHE = 132,
    QUIL_EVENT_CAT_URBOIP = 133,
    QUIL_EVENT_CAT_MGMT_DSP = 134,
    QUIL_EVENT_CAT_L2MEMCACHE = 135,
    QUIL_EVENT_CAT_ICCRM = 136,
    QUIL_EVENT_CAT_MGMT_VDM = 137,
    QUIL_EVENT_CAT_BROKER = 138,
    QUIL_EVENT_CAT_PTH_FILTER = 139,
    QUIL_EVENT_CAT_ARBITER = 140,
    QUIL_EVENT_CAT_QUERYBROKER = 141,
    QUIL_EVENT_CAT_H264_ENCODER = 142,
    QUIL_EVENT_CAT_H264_DECODER = 143,
    QUIL_EVENT_CAT_MGMT_DESKTOP = 144,
    QUIL_EVENT_CAT_MGMT_VH = 145,
    QUIL_EVENT_CAT_COMPOSITOR = 146,
    QUIL_EVENT_CAT_BLENDER = 147,
    QUIL_EVENT_CAT_MGMT_DEBUG = 148,
    QUIL_EVENT_CAT_WEBSOCKET = 149,
    QUIL_EVENT_CAT_MGMT_SQLITE = 150,
    QUIL_EVENT_CAT_MGMT_EMT = 151,
    QUIL_EVENT_CAT_MGMT_PEM = 152,
    QUIL_EVENT_CAT_RAPIDXML = 153,
    QUIL_EVENT_CAT_AWI = 154,
    QUIL_EVENT_CAT_MGMT_PRSTN = 155,
    QUIL_EVENT_CAT_HAM_UTIL = 156,
    QUIL_EVENT_CAT_MGMT_USB_INV = 157,
    QUIL_EVENT_CAT_MGMT_CERT = 158,
    QUIL_EVENT_CAT_MGMT_SCREEN = 159,
    QUIL_EVENT_CAT_LOCAL_KEYS = 160,
    QUIL_EVENT_CAT_CONFIG_PROVIDER = 161,
    QUIL_EVENT_CAT_HOIP = 162,
    QUIL_EVENT_CAT_APP_VIDEO = 164,
    QUIL_EVENT_CAT_APP_AUDIO = 165,
    QUIL_EVENT_CAT_APP_USB = 166,
    QUIL_EVENT_CAT_APP_KBMOUSE = 167,
    QUIL_EVENT_CAT_MGMT_COLLAB = 168,
    QUIL_EVENT_CAT_MGMT_DEV_INFO = 169,
    QUIL_EVENT_CAT_MGMT_UHDC = 170,
    QUIL_EVENT_CAT_MAX = 171,
};

// Levels: 0 critical, 1 error, 2 info, 3 debug, 4 promiscuous; 5 is accepted and never written.
enum quil_event_level : int32_t {
    QUIL_EVENT_LEVEL_CRITICAL = 0,
    QUIL_EVENT_LEVEL_ERROR = 1,
    QUIL_EVENT_LEVEL_INFO = 2,
    QUIL_EVENT_LEVEL_DEBUG = 3,
    QUIL_EVENT_LEVEL_PROMISCUOUS = 4,
    QUIL_EVENT_LEVEL_NONE = 5,
};

enum : int32_t {
    QUIL_EVENT_TEXT_SIZE = 512,          // entry text and file line, terminator included
    QUIL_EVENT_SESSION_LOG_ID_LEN = 36,  // characters of a session log id
    QUIL_EVENT_LANGUAGE_MAX = 10,        // languages 0..10 of the user-message tables
    QUIL_EVENT_FILTER_MODE_MAX = 3,
};

// One accepted message, formatted on the caller's thread.
struct quil_event_entry {
    int32_t category;
    int32_t level;
    int32_t code;
    int32_t text_length;              // -1 when the text was cut to fit
    char text[QUIL_EVENT_TEXT_SIZE];  // always terminated
    int64_t time;                     // 100-ns units since 1970-01-01 00:00:00 UTC
};
static_assert(sizeof(quil_event_entry) == 536);

// What the log callback receives for each entry; the pointers live only during the call.
struct quil_event_log_record {
    int64_t time;  // 100-ns units since 1970-01-01 UTC
    const char* category_name;
    int32_t level;
    int32_t code;
    const char* session_log_id;
    const char* message;
};
static_assert(sizeof(quil_event_log_record) == 40);

typedef void (*quil_event_log_callback)(const quil_event_log_record* record, void* context);

struct quil_event_init_params {
    const char* app_name;    // "vorna_missing_name" when null or empty; cut to 254 characters;
                             // ".", ".." and names holding a '/' or a '\\' are refused (-501);
                             // so (-500) is one that makes the log file's full name (folder,
                             // name, start time, counter, process id) longer than 255
                             // characters, or with a callback the clean-up pattern
    const char* log_folder;  // may be null or empty: the log-folder rules decide
    bool system_info;        // write the system-information block into the banner
    bool console;            // also print every line on standard output
    quil_event_log_callback callback;  // null: write a log file
    void* callback_context;
    uint32_t retention_days;  // older log files are deleted; 0 means 7
    bool reopen;              // when open: close the log and start a new file
};

// {sign 1 when the zone's standard time is west of UTC; hours, minutes, seconds}.
struct quil_event_utc_offset {
    int32_t west;
    uint8_t hours;
    uint8_t minutes;
    uint8_t seconds;
};

// ---- writing entries ---------------------------------------------------------------------

// Writes one entry; 0 when written, filtered out or the log is closed, -501 for a category
// outside 0..170 or a level above 5, -503 while the log stops. A level of 5 or below 0 is
// accepted and never written.
VORNA_EXPORT int32_t mQUIL_EVENT_LOG_MESSAGE(int32_t category, int32_t level, int32_t code,
                                             const char* format, ...)
    __attribute__((format(printf, 4, 5)));

QUIL_NODISCARD int32_t quil_event_log_message_va(int32_t category, int32_t level, int32_t code,
                                                 const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
// As above without the test whether the log is open.
QUIL_NODISCARD int32_t quil_event_log_message_va_unchecked(int32_t category, int32_t level,
                                                           int32_t code, const char* format,
                                                           va_list args)
    __attribute__((format(printf, 4, 0)));
// Formats and queues one entry, bypassing the filter: 0 (also when the ring is full and the
// entry is dropped), -503 when the log does not accept entries.
QUIL_NODISCARD int32_t quil_event_log_enqueue(int32_t category, int32_t level, int32_t code,
                                              const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// ---- user messages -----------------------------------------------------------------------

// Borrows a table of message texts for (category, language); the caller keeps it alive.
QUIL_NODISCARD int32_t quil_event_register_user_msg_lut(int32_t category, int32_t language,
                                                        const char* const* texts, uint32_t count);
QUIL_NODISCARD int32_t quil_event_set_language(uint32_t language);
// The text for the id in the current language, else in language 0, else null.
const char* quil_event_get_user_msg(int32_t category, uint32_t id);
// Logs the user message `id` with the caller's arguments applied to its text.
QUIL_NODISCARD int32_t quil_event_log_user_msg(int32_t category, int32_t level, int32_t code,
                                               uint32_t id, ...);
QUIL_NODISCARD int32_t quil_event_log_user_msg_va(int32_t category, int32_t level, int32_t code,
                                                  uint32_t id, va_list args);
QUIL_NODISCARD int32_t quil_event_log_user_msg_va2(int32_t category, int32_t level, int32_t code,
                                                   uint32_t id, va_list args);

// ---- filter and levels -------------------------------------------------------------------

QUIL_NODISCARD int32_t quil_event_set_filter_mode(uint32_t mode);
uint32_t quil_event_get_filter_mode();
// Category 0 sets every category's level.
QUIL_NODISCARD int32_t quil_event_set_category_log_level(uint32_t category, uint32_t level);
QUIL_NODISCARD int32_t quil_event_get_category_log_level(uint32_t category);
// The category's name from the table; throws std::invalid_argument outside 0..170.
const char* quil_event_category_name(int32_t category);

// ---- session log id ----------------------------------------------------------------------

// 0, or -501 (and the old id kept) for null, a length other than 36, a character other
// than a hexadecimal digit or a hyphen, or the default id.
QUIL_NODISCARD int32_t quil_event_set_session_log_id(const char* id);
void quil_event_reset_session_log_id();
// Copies the current id (37 bytes with its terminator).
void quil_event_get_session_log_id(char (&out)[QUIL_EVENT_SESSION_LOG_ID_LEN + 1]);

// ---- life cycle --------------------------------------------------------------------------

// Opens the log (or re-opens it), writes the banner and starts the writer thread. 0; -502 for
// null params; -501 for an application name that is refused; -500 when the log folder (the
// caller's, when one is named) cannot be used or leaves no room for the application name;
// -513 when called from a log callback while another thread stops the log. After these the
// log stays as it was. -500 also when the system gives no writer thread: the new log is then
// closed again, and a log that was open has already been closed for the re-open.
QUIL_NODISCARD int32_t quil_event_init(const quil_event_init_params* params);
bool quil_event_is_initialized();
// Stops the log: drains the ring, writes every pending line and closes the file.
void quil_event_log_exit();
void quil_event_set_client_flag(uint8_t flag);
uint8_t quil_event_get_client_flag();
// The folder the log file was created in (with a callback: the folder given to init).
const char* quil_event_get_log_dir();
// The full name of the log file chosen by the last open without a callback; empty until one.
const char* quil_event_get_log_file_path();
QUIL_NODISCARD int32_t quil_event_get_utc_offset(quil_event_utc_offset* out);

// ---- assertion ---------------------------------------------------------------------------

// Ends the process after letting the log drain; never returns.
VORNA_EXPORT void quil_assert(int32_t severity, const char* function, int32_t line)
    __attribute__((noreturn));
