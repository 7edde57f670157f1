// The broker library's exported interface: plain functions over opaque handles.
//
// Texts out: a getter takes a buffer and a pointer to its length in bytes (terminator
// included). A null length gives VORNA_BROKER_ERROR_INVALID_PARAMS; a null buffer asks for the
// size (the length becomes the text's length plus one, result 0); a buffer shorter than that
// is left untouched and gives VORNA_BROKER_ERROR_WOULD_TRUNCATE with the size needed written
// back; otherwise the text and its terminator are copied and the length set to their size.
// Texts in are zero-terminated and copied before the call returns.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/runtime/vorna_export.h"

// Public result code of every exported function.
enum eVORNA_BROKER_ERROR : int32_t {
    VORNA_BROKER_ERROR_NONE = 0,
    VORNA_BROKER_ERROR_FAILED = 1,
    VORNA_BROKER_ERROR_INVALID_PARAMS = 2,
    VORNA_BROKER_ERROR_WOULD_TRUNCATE = 3,
    VORNA_BROKER_ERROR_TIMEOUT = 4,
    VORNA_BROKER_ERROR_CANCELLED = 5,
    VORNA_BROKER_ERROR_NOT_AUTHENTICATED = 6,
    VORNA_BROKER_ERROR_INVALID_STATE = 7,
    VORNA_BROKER_ERROR_NO_PROPERTY = 8,
    VORNA_BROKER_ERROR_QUERY_UNRECOGNIZED_SERVICE = 9,
    VORNA_BROKER_ERROR_NOT_IMPLEMENTED = 10,

    VORNA_BROKER_ERROR_CREATE_BROKER_NOT_FOUND = 100,
    VORNA_BROKER_ERROR_LOG_FUNCTION_NOT_SET = 101,

    VORNA_BROKER_ERROR_CONNECT_RESOLVE_FAILED = 200,
    VORNA_BROKER_ERROR_CONNECT_FAILED = 201,
    VORNA_BROKER_ERROR_CONNECT_REFUSED = 202,
    VORNA_BROKER_ERROR_CONNECT_TLS_HANDSHAKE_FAILED = 203,
    VORNA_BROKER_ERROR_TLS_PROTOCOL_ERROR = 204,
    VORNA_BROKER_ERROR_SOCKET_FAILURE = 205,
    VORNA_BROKER_ERROR_MANGLED_RESPONSE = 206,
    VORNA_BROKER_ERROR_HTTP_NOT_OK = 207,

    VORNA_BROKER_ERROR_CERTIFICATE_FAILED = 300,
    VORNA_BROKER_ERROR_CERTIFICATE_FAILED_BUT_WARNABLE = 301,

    VORNA_BROKER_ERROR_PROTOCOL_UNSUPPORTED_VERSION = 400,
    VORNA_BROKER_ERROR_PROTOCOL_UNSUPPORTED_REQUEST = 401,
    VORNA_BROKER_ERROR_PROTOCOL_BAD_RESPONSE = 402,
    VORNA_BROKER_ERROR_PROTOCOL_BROKER_SYS_FAILED = 403,
    VORNA_BROKER_ERROR_PROTOCOL_BROKER_RESP_FAILED = 404,
    VORNA_BROKER_ERROR_PROTOCOL_AGENT_FAILED = 405,
    VORNA_BROKER_ERROR_PROTOCOL_GATEWAY_FAILED = 406,
    VORNA_BROKER_ERROR_PROTOCOL_CM_FAILED = 407,
    VORNA_BROKER_ERROR_PROTOCOL_GENERIC = 408,
    VORNA_BROKER_ERROR_ALLOC_FAILED_TO_ALLOCATE_AGENT_UNSUPPORTED_VERSION = 409,

    VORNA_BROKER_ERROR_AUTH_BLOCKED = 500,
    VORNA_BROKER_ERROR_AUTH_UNKNOWN_USERNAME_PASSWORD = 501,
    VORNA_BROKER_ERROR_AUTH_USER_HAS_NO_RESOURCE = 502,
    VORNA_BROKER_ERROR_AUTH_FAILED_ACCESS_DENIED = 503,
    VORNA_BROKER_ERROR_AUTH_DISCLAIMER_REJECTED = 504,
    VORNA_BROKER_ERROR_AUTH_WEAK_PASSWORD = 505,
    VORNA_BROKER_ERROR_AUTH_MAX_RETRIES_EXCEEDED = 506,
    VORNA_BROKER_ERROR_AUTH_NOT_SUPPORTED = 507,
    VORNA_BROKER_ERROR_AUTH_DOMAIN_CONTROLLER_ERROR = 508,
    VORNA_BROKER_ERROR_AUTH_OAUTH_CODE_INVALID = 509,
    VORNA_BROKER_ERROR_AUTH_OAUTH_TOKEN_INVALID = 510,
    VORNA_BROKER_ERROR_AUTH_FAILED_OAUTH_TOKEN_SCOPE = 511,
    VORNA_BROKER_ERROR_AUTH_CERTIFICATE_REJECTED = 512,
    VORNA_BROKER_ERROR_AUTH_DIALOG_INVALID_USER_ENTRY = 513,
    VORNA_BROKER_ERROR_AUTH_DIALOG_INVALID_FIELD_BUTTON_ID = 514,
    VORNA_BROKER_ERROR_AUTH_SMART_CARD_NOT_ACCEPTED = 515,

    VORNA_BROKER_ERROR_VM_LIST_NO_ENTITLEMENT = 600,

    VORNA_BROKER_ERROR_CONNECT_DESKTOP_NO_LICENSE = 700,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_FAILED = 701,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_UNKNOWN_USERNAME_PASSWORD = 702,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_NO_RESOURCES = 703,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_ALLOC_PENDING_TRY_AGAIN = 704,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_ALLOC_PENDING_AUTH = 705,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_LAUNCH_FAILED = 706,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_NOT_AVAIL = 707,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_IN_MAINT = 708,
    VORNA_BROKER_ERROR_CONNECT_DESKTOP_NOT_ENTITLED = 709,
    VORNA_BROKER_ERROR_SESSION_PROVISION_TIMEOUT = 710,
    VORNA_BROKER_ERROR_SESSION_PROVISION_SERVER_CONNECT_FAILED = 711,
    VORNA_BROKER_ERROR_SESSION_PROVISION_FAILED = 712,
    VORNA_BROKER_ERROR_OPERATION_NOT_SUPPORTED = 713,
    VORNA_BROKER_ERROR_OPERATION_FAILED_TO_EXECUTE = 714,
    VORNA_BROKER_ERROR_UNSUPPORTED_BROKER_VERSION = 715,
    VORNA_BROKER_ERROR_UNDEFINED = 716,
};

// Broker type tag: four characters, the first in the most significant byte.
constexpr uint32_t vorna_broker_make_tag(char a, char b, char c, char d) {
    return uint32_t{static_cast<uint8_t>(a)} << 24 | uint32_t{static_cast<uint8_t>(b)} << 16 |
           uint32_t{static_cast<uint8_t>(c)} << 8 | uint32_t{static_cast<uint8_t>(d)};
}
constexpr uint32_t VORNA_BROKER_TYPE_NONE = 0;
constexpr uint32_t VORNA_BROKER_TYPE_VORN =
    vorna_broker_make_tag('V', 'O', 'R', 'N');  // Vorna broker protocol
constexpr uint32_t VORNA_BROKER_TYPE_VIEW =
    vorna_broker_make_tag('V', 'I', 'E', 'W');  // ZAzezu View XML API
constexpr uint32_t VORNA_BROKER_TYPE_HARD =
    vorna_broker_make_tag('H', 'A', 'R', 'D');  // a host named directly
constexpr uint32_t VORNA_BROKER_TYPE_AWSV =
    vorna_broker_make_tag('A', 'W', 'S', 'V');  // a registration code

// Version of this interface, as the creation banner reports it.
constexpr int32_t VORNA_BROKER_API_VERSION = 9;

// Opaque handles.
typedef struct vorna_broker_session* vorna_broker_handle_t;
typedef struct vorna_broker_variable_list* vorna_broker_variable_list_t;

// Log function: (module: 1 for type detection and registration codes, 0 otherwise; level 0
// critical .. 4 promiscuous; result code, -500 for failures; printf format; its arguments).
// The library never formats a line itself. The return value is ignored.
typedef int32_t (*vorna_broker_log_function_t)(uint64_t module, int32_t level, int32_t result_code,
                                               const char* format, va_list args);
// Receives the client log id a broker conversation has just chosen. The return value is ignored.
typedef int32_t (*vorna_broker_session_log_id_function_t)(const char* session_log_id);

// --- Library frame -------------------------------------------------------------------------

// Creates a broker handle for a type tag (VORN or VIEW). 101 while no log function is
// installed, 2 for a null out, 100 for a tag that names no protocol client.
VORNA_EXPORT int32_t vorna_broker_create(uint32_t type_tag, vorna_broker_handle_t* out);
// Destroys a handle; null is ignored. Lists and connection information handed out stay valid.
VORNA_EXPORT void vorna_broker_free(vorna_broker_handle_t handle);
// "release/<product version>-rc<n>@<10-digit source revision>", owned by the library.
VORNA_EXPORT const char* vorna_broker_get_version(void);
VORNA_EXPORT int32_t vorna_broker_get_type(vorna_broker_handle_t handle, uint32_t* type_tag);
// A null function keeps the installed one.
VORNA_EXPORT void vorna_broker_set_log_function(vorna_broker_log_function_t function);
VORNA_EXPORT void vorna_broker_set_session_log_id_function(
    vorna_broker_session_log_id_function_t function);

// --- Variable lists and collaboration invitations -----------------------------------------

// The handle is not used and may be null.
VORNA_EXPORT int32_t vorna_broker_create_variable_list(vorna_broker_handle_t unused,
                                                       vorna_broker_variable_list_t* out);
VORNA_EXPORT void vorna_broker_free_variable_list(vorna_broker_variable_list_t list);
// Adds (name, value) under the key; a key already present keeps its first variable.
VORNA_EXPORT int32_t vorna_broker_set_variable(vorna_broker_variable_list_t list, int32_t key,
                                               const char* name, const char* value);
// Name, then value, by the text-out rule; a key not in the list gives 2.
VORNA_EXPORT int32_t vorna_broker_get_variable(vorna_broker_variable_list_t list, int32_t key,
                                               char* name, uint32_t* name_length, char* value,
                                               uint32_t* value_length);
// Sets the variable "launcher-data" with the invitation under the key.
VORNA_EXPORT int32_t vorna_broker_set_collaborator_invitation_in_variables(
    vorna_broker_variable_list_t list, const char* invitation, int32_t key);
// Splits "vorna://<address>/connect?data=<data>"; both buffers are required (no size query).
VORNA_EXPORT int32_t vorna_broker_parse_collaborator_uri(const char* link, char* address,
                                                         uint32_t* address_length, char* data,
                                                         uint32_t* data_length);

// --- Broker-type detection and registration codes ------------------------------------------

typedef struct vorna_broker_type_finder* vorna_broker_type_finder_t;

// A new type finder; 2 for a null out.
VORNA_EXPORT int32_t vorna_broker_create_type_finder(vorna_broker_type_finder_t* out);
// Same as vorna_broker_find_type_extended without the two output buffers.
VORNA_EXPORT int32_t vorna_broker_find_type(vorna_broker_type_finder_t finder, const char* address,
                                            const char* port, uint32_t* type_tag);
// Finds what the address (with or without "https://") names, blocking until known: a Vorna
// broker, a View broker, a host agent or a registration code of a hosted broker. A null port
// probes the well-known ports. On success writes the tag and, into the buffers given (sizes in
// bytes, terminator included), the port it was found on and a registration code's broker
// address. 9 when nothing was recognised (the tag is not written), 5 when cancelled, 3 when a
// buffer is too small (the tag is written), 2 for a null finder, address or tag.
VORNA_EXPORT int32_t vorna_broker_find_type_extended(vorna_broker_type_finder_t finder,
                                                     const char* address, const char* port,
                                                     uint32_t* type_tag, char* port_buffer,
                                                     int32_t port_size, char* resolved_buffer,
                                                     int32_t resolved_size);
// Safe from another thread: the pending search returns 5 within a poll. Null is ignored.
VORNA_EXPORT void vorna_broker_cancel_find_type(vorna_broker_type_finder_t finder);
// Destroys a finder that no search runs on; null is ignored.
VORNA_EXPORT void vorna_broker_free_type_finder(vorna_broker_type_finder_t finder);

// The folder of the region table's cache file; the table reads the file at once. Needs no
// broker handle. Null is ignored.
VORNA_EXPORT void vorna_broker_set_cache_file_location(const char* folder);
