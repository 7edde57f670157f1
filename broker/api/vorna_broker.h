// The broker library's exported interface: plain functions over opaque handles.
//
// Texts out: a getter takes a buffer and a pointer to its length in bytes (terminator
// included). A null length gives VORNA_BROKER_ERROR_INVALID_PARAMS; a null buffer asks for the
// size (the length becomes the text's length plus one, result 0); a buffer shorter than that
// is left untouched and gives VORNA_BROKER_ERROR_WOULD_TRUNCATE with the size needed written
// back; otherwise the text and its terminator are copied and the length set to their size.
// Texts in are zero-terminated and copied before the call returns.
//
// The header is C as well as C++: a C program that loads the library reads it too.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
#include "core/runtime/vorna_export.h"
#define VORNA_BROKER_ENUM_BASE : int32_t
#else
#ifndef VORNA_EXPORT
#define VORNA_EXPORT __attribute__((visibility("default")))
#endif
#define VORNA_BROKER_ENUM_BASE
#endif

// Public result code of every exported function.
enum eVORNA_BROKER_ERROR VORNA_BROKER_ENUM_BASE {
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

#ifndef __cplusplus
typedef enum eVORNA_BROKER_ERROR eVORNA_BROKER_ERROR;
#endif

// Broker type tag: four characters, the first in the most significant byte.
#ifdef __cplusplus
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
#else
#define VORNA_BROKER_TYPE_NONE ((uint32_t)0)
#define VORNA_BROKER_TYPE_VORN ((uint32_t)0x564F524Eu)
#define VORNA_BROKER_TYPE_VIEW ((uint32_t)0x56494557u)
#define VORNA_BROKER_TYPE_HARD ((uint32_t)0x48415244u)
#define VORNA_BROKER_TYPE_AWSV ((uint32_t)0x41575356u)
#define VORNA_BROKER_API_VERSION 9
#endif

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

// --- Broker session ------------------------------------------------------------------------
//
// Every call below that talks to the broker blocks the calling thread for one exchange: a
// hello when none has been done, a TLS connection, one request, the answer, disconnection.
// Two threads must not run them on one handle at once.

// Safe from another thread: ends the pending exchange of a blocking call. Null is ignored.
VORNA_EXPORT void vorna_broker_cancel(vorna_broker_handle_t handle);
// Logs out when a session was established; the next call starts with a new hello.
VORNA_EXPORT int32_t vorna_broker_clear_session(vorna_broker_handle_t handle);

// --- Broker-protocol versions (Vorna broker protocol only; 7 for a View handle) -------------

// Version codes: 0x0200 is 2.0, 0x0201 is 2.1, 0x0202 is 2.2.
VORNA_EXPORT int32_t vorna_broker_set_supported_versions(vorna_broker_handle_t handle,
                                                         const int32_t* codes, uint64_t count);
VORNA_EXPORT int32_t vorna_broker_get_supported_versions_size(vorna_broker_handle_t handle,
                                                              uint64_t* count);
// Writes the first `capacity` codes; a shorter array cuts the list without an error.
VORNA_EXPORT int32_t vorna_broker_get_supported_versions(vorna_broker_handle_t handle,
                                                         int32_t* codes, uint64_t capacity);

// --- Connection settings and certificate results (no broker traffic) -----------------------

// A null or empty port selects 443, with one fall-back to 60443 when 443 does not answer.
VORNA_EXPORT int32_t vorna_broker_set_broker_address(vorna_broker_handle_t handle,
                                                     const char* address, const char* port);
// 1: the address is a registration code of a hosted broker.
VORNA_EXPORT int32_t vorna_broker_set_broker_variant(vorna_broker_handle_t handle, int32_t variant);
VORNA_EXPORT int32_t vorna_broker_set_client_info(vorna_broker_handle_t handle,
                                                  const char* product_name,
                                                  const char* product_version,
                                                  const char* platform);
VORNA_EXPORT int32_t vorna_broker_set_locale(vorna_broker_handle_t handle, const char* locale);
VORNA_EXPORT int32_t vorna_broker_set_timezone(vorna_broker_handle_t handle, const char* timezone);
// Copies the list; null empties the hello variables.
VORNA_EXPORT int32_t vorna_broker_set_hello_client_variables(vorna_broker_handle_t handle,
                                                             vorna_broker_variable_list_t list);
// Non-zero (the default): the broker's certificate is verified; a certificate the user may
// accept fails with 301, any other failure with 300.
VORNA_EXPORT int32_t vorna_broker_fail_if_unverified(vorna_broker_handle_t handle, int32_t fail);
// Paths separated by "|" (null or empty: none); flags: bit 0 the system stores again, bit 1
// the listed paths, bit 2 the system stores as well.
VORNA_EXPORT int32_t vorna_broker_set_ca_store(vorna_broker_handle_t handle, const char* paths,
                                               uint32_t flags);
// Client certificates are not supported: 10 (not implemented) for a well-formed call, 2
// otherwise; nothing is stored.
VORNA_EXPORT int32_t vorna_broker_set_client_certificate(vorna_broker_handle_t handle,
                                                         const void* certificate,
                                                         const void* private_key, int32_t size);
VORNA_EXPORT void vorna_broker_enable_ipv6(vorna_broker_handle_t handle, int32_t enabled);
VORNA_EXPORT int32_t vorna_broker_enable_protocol(vorna_broker_handle_t handle, const char* name);
// The chain of the latest certificate check, the broker's own certificate first.
VORNA_EXPORT int32_t vorna_broker_get_num_certificates(vorna_broker_handle_t handle,
                                                       int32_t* count);
// DER bytes without terminator; a null buffer asks for the size; a short buffer gives 3 and
// leaves the length unchanged; a null length gives 3 as well (2 for an index past the chain).
VORNA_EXPORT int32_t vorna_broker_get_broker_certificate(vorna_broker_handle_t handle,
                                                         uint32_t index, uint8_t* buffer,
                                                         uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_certificate_error(vorna_broker_handle_t handle,
                                                        uint32_t index, int32_t* error);
VORNA_EXPORT int32_t vorna_broker_get_resolved_broker_address(vorna_broker_handle_t handle,
                                                              char* buffer, uint32_t* length);

// --- Authentication -------------------------------------------------------------------------

// Public authentication methods of vorna_broker_get_auth_method.
enum eVORNA_BROKER_AUTH_METHOD VORNA_BROKER_ENUM_BASE {
    VORNA_BROKER_AUTH_METHOD_NONE = 0,
    VORNA_BROKER_AUTH_METHOD_PASSWORD = 1,
    VORNA_BROKER_AUTH_METHOD_NEW_PASSWORD = 2,
    VORNA_BROKER_AUTH_METHOD_DISCLAIMER = 3,
    VORNA_BROKER_AUTH_METHOD_RESERVED = 4,
    VORNA_BROKER_AUTH_METHOD_OAUTH = 5,
    VORNA_BROKER_AUTH_METHOD_DIALOG = 6,
    VORNA_BROKER_AUTH_METHOD_SECURID_PASSCODE = 7,
    VORNA_BROKER_AUTH_METHOD_SECURID_NEXT_TOKEN = 8,
    VORNA_BROKER_AUTH_METHOD_SECURID_NEW_PIN = 9,
    VORNA_BROKER_AUTH_METHOD_SECURID_WAIT = 10,
    VORNA_BROKER_AUTH_METHOD_CERTIFICATE = 11,
    VORNA_BROKER_AUTH_METHOD_SMART_CARD = 12,
};

// One answer to a dialog field: its id and the value.
typedef struct vorna_broker_dialog_answer {
    const char* id;
    const char* value;
} vorna_broker_dialog_answer;

// -1 until the broker answered; then the method it wants next (0: nothing further).
VORNA_EXPORT int32_t vorna_broker_get_auth_method(vorna_broker_handle_t handle, int32_t* method);
VORNA_EXPORT int32_t vorna_broker_send_password(vorna_broker_handle_t handle, const char* user_name,
                                                const char* domain, const char* password);
VORNA_EXPORT int32_t vorna_broker_send_new_password(vorna_broker_handle_t handle,
                                                    const char* user_name, const char* domain,
                                                    const char* old_password,
                                                    const char* new_password,
                                                    const char* new_password_again);
// 1 accepts, 0 rejects (only the low byte counts); anything else gives 2.
VORNA_EXPORT int32_t vorna_broker_send_accept_disclaimer(vorna_broker_handle_t handle,
                                                         int32_t accepted);
VORNA_EXPORT int32_t vorna_broker_send_oauth_authentication(vorna_broker_handle_t handle,
                                                            const char* token);
VORNA_EXPORT int32_t vorna_broker_send_auth_dialog(vorna_broker_handle_t handle,
                                                   const char* button_id,
                                                   const vorna_broker_dialog_answer* answers,
                                                   int32_t count);
VORNA_EXPORT int32_t vorna_broker_send_securid_auth(vorna_broker_handle_t handle,
                                                    const char* user_name, const char* passcode);
VORNA_EXPORT int32_t vorna_broker_send_securid_token(vorna_broker_handle_t handle,
                                                     const char* token_code);
// `unused` must not be null.
VORNA_EXPORT int32_t vorna_broker_send_securid_pinchange(vorna_broker_handle_t handle,
                                                         const char* unused, const char* new_pin,
                                                         const char* new_pin_again);
VORNA_EXPORT int32_t vorna_broker_send_securid_wait(vorna_broker_handle_t handle);
// Share mode: 1 exclusive, 3 direct, anything else shared. `reserved` must be null.
VORNA_EXPORT int32_t vorna_broker_send_smart_card_authentication(
    vorna_broker_handle_t handle, const char* reader, int32_t certificate_index, const char* pin,
    const void* reserved, int32_t* remaining_pin_attempts, int32_t share_mode);
// Methods 5 (OAuth) and 12 (smart card) can be switched; others give 2.
VORNA_EXPORT int32_t vorna_broker_enable_authentication_method(vorna_broker_handle_t handle,
                                                               int32_t method, int32_t enabled);
VORNA_EXPORT int32_t vorna_broker_is_authentication_method_enabled(vorna_broker_handle_t handle,
                                                                   int32_t method,
                                                                   uint8_t* enabled);
VORNA_EXPORT void vorna_broker_set_oauth(vorna_broker_handle_t handle, int32_t enabled);

VORNA_EXPORT int32_t vorna_broker_get_auth_dialog_prompt_text(vorna_broker_handle_t handle,
                                                              char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_auth_dialog_error_text(vorna_broker_handle_t handle,
                                                             char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_disclaimer_text(vorna_broker_handle_t handle, char* buffer,
                                                      uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_oauth_url(vorna_broker_handle_t handle, char* buffer,
                                                uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_oauth_client_id(vorna_broker_handle_t handle, char* buffer,
                                                      uint32_t* length);
// The broker's message of the latest failed exchange; empty after a failed connection.
VORNA_EXPORT int32_t vorna_broker_get_broker_error_message(vorna_broker_handle_t handle,
                                                           char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_num_auth_domains(vorna_broker_handle_t handle,
                                                       int32_t* count);
VORNA_EXPORT int32_t vorna_broker_get_auth_domain(vorna_broker_handle_t handle, uint32_t index,
                                                  char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_auth_dialog_get_num_fields(vorna_broker_handle_t handle,
                                                                 int32_t* count);
// Field type 0 text, 1 read-only; text type 0 text, 1 number, 2 email, 3 url, 4 tel.
VORNA_EXPORT int32_t vorna_broker_get_auth_dialog_field(vorna_broker_handle_t handle,
                                                        uint32_t index, int32_t* field_type,
                                                        char* id, uint32_t* id_length, char* label,
                                                        uint32_t* label_length, char* text,
                                                        uint32_t* text_length, uint8_t* hidden,
                                                        uint8_t* may_be_logged, int32_t* text_type);
VORNA_EXPORT int32_t vorna_broker_get_auth_dialog_get_num_buttons(vorna_broker_handle_t handle,
                                                                  int32_t* count);
VORNA_EXPORT int32_t vorna_broker_get_auth_dialog_button(vorna_broker_handle_t handle,
                                                         uint32_t index, char* id,
                                                         uint32_t* id_length, char* label,
                                                         uint32_t* label_length,
                                                         uint8_t* is_default);
VORNA_EXPORT int32_t vorna_broker_get_num_auth_to_client_variables(vorna_broker_handle_t handle,
                                                                   int32_t* count);
VORNA_EXPORT int32_t vorna_broker_get_auth_to_client_variable(vorna_broker_handle_t handle,
                                                              uint32_t index, char* name,
                                                              uint32_t* name_length, char* value,
                                                              uint32_t* value_length);
// 7 until a hello answer arrived.
VORNA_EXPORT int32_t vorna_broker_get_broker_info(vorna_broker_handle_t handle, char* name,
                                                  uint32_t* name_length, char* version,
                                                  uint32_t* version_length, char* platform,
                                                  uint32_t* platform_length);
VORNA_EXPORT int32_t vorna_broker_get_num_hello_broker_variables(vorna_broker_handle_t handle,
                                                                 int32_t* count);
VORNA_EXPORT int32_t vorna_broker_get_hello_broker_variable(vorna_broker_handle_t handle,
                                                            uint32_t index, char* name,
                                                            uint32_t* name_length, char* value,
                                                            uint32_t* value_length);

// --- Desktop list and desktop operations ---------------------------------------------------

typedef struct vorna_broker_desktop_list* vorna_broker_desktop_list_t;

// Desktop operations.
enum eVORNA_BROKER_DESKTOP_OPERATION VORNA_BROKER_ENUM_BASE {
    VORNA_BROKER_DESKTOP_RESTART = 0,
    VORNA_BROKER_DESKTOP_POWER_DOWN = 1,
    VORNA_BROKER_DESKTOP_POWER_UP = 2,
    VORNA_BROKER_DESKTOP_SLEEP = 3,
    VORNA_BROKER_DESKTOP_RESUME = 4,
};

// The list is the caller's: it stays valid after vorna_broker_free, until freed.
VORNA_EXPORT int32_t vorna_broker_request_desktop_list(vorna_broker_handle_t handle,
                                                       vorna_broker_desktop_list_t* out);
VORNA_EXPORT void vorna_broker_free_desktop_list(vorna_broker_desktop_list_t list);
VORNA_EXPORT int32_t vorna_broker_get_num_desktops(vorna_broker_desktop_list_t list,
                                                   int32_t* count);
VORNA_EXPORT int32_t vorna_broker_get_desktop_name(vorna_broker_desktop_list_t list, uint32_t index,
                                                   char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_desktop_id(vorna_broker_desktop_list_t list, uint32_t index,
                                                 char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_desktop_type(vorna_broker_desktop_list_t list, uint32_t index,
                                                   char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_desktop_state(vorna_broker_desktop_list_t list,
                                                    uint32_t index, char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_desktop_health(vorna_broker_desktop_list_t list,
                                                     uint32_t index, char* buffer,
                                                     uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_broker_protocol_version(vorna_broker_desktop_list_t list,
                                                              uint32_t index, char* buffer,
                                                              uint32_t* length);
// The protocols joined by ",".
VORNA_EXPORT int32_t vorna_broker_get_desktop_protocols(vorna_broker_desktop_list_t list,
                                                        uint32_t index, char* buffer,
                                                        uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_desktop_operation_allowed(vorna_broker_desktop_list_t list,
                                                                uint32_t index, uint32_t operation,
                                                                uint8_t* allowed);
// Operations other than 0 to 4 give 2 without traffic.
VORNA_EXPORT int32_t vorna_broker_perform_desktop_operation(vorna_broker_handle_t handle,
                                                            const char* desktop_id,
                                                            uint32_t operation);

// --- Desktop connection ----------------------------------------------------------------------

typedef struct vorna_broker_desktop_connection* vorna_broker_desktop_connection_t;

// Properties of vorna_broker_get_desktop_connection_property.
enum eVORNA_BROKER_CONNECTION_PROPERTY VORNA_BROKER_ENUM_BASE {
    VORNA_BROKER_PROPERTY_IP_ADDRESS = 0,
    VORNA_BROKER_PROPERTY_HOSTNAME = 1,
    VORNA_BROKER_PROPERTY_SNI = 2,
    VORNA_BROKER_PROPERTY_PORT = 3,
    VORNA_BROKER_PROPERTY_SESSION_ID = 4,
    VORNA_BROKER_PROPERTY_CONNECT_TAG = 5,
    VORNA_BROKER_PROPERTY_USE_BROKER_ADDRESS = 6,  // one byte, 1 or 0
    VORNA_BROKER_PROPERTY_GATEWAY_TICKET = 7,      // 8 without a gateway ticket
    VORNA_BROKER_PROPERTY_GT_CREATION_TIME = 8,
    VORNA_BROKER_PROPERTY_GT_EXPIRY_TIME = 9,
    VORNA_BROKER_PROPERTY_PROTOCOL = 10,
    VORNA_BROKER_PROPERTY_CONNECT_XML = 11,  // what the core library's connect call takes
};

// 0 selects 180 seconds, 0xFFFF one day; only the low 16 bits count.
VORNA_EXPORT int32_t vorna_broker_set_connect_to_desktop_timeout(vorna_broker_handle_t handle,
                                                                 uint32_t seconds);
// The information is the caller's: it stays valid after vorna_broker_free, until freed.
VORNA_EXPORT int32_t vorna_broker_connect_to_desktop(vorna_broker_handle_t handle,
                                                     const char* desktop_id,
                                                     vorna_broker_variable_list_t variables,
                                                     vorna_broker_desktop_connection_t* out);
VORNA_EXPORT int32_t vorna_broker_send_alloc_pending_password(
    vorna_broker_handle_t handle, const char* user_name, const char* password, const char* domain,
    vorna_broker_desktop_connection_t* out);
VORNA_EXPORT void vorna_broker_free_desktop_connection_info(vorna_broker_desktop_connection_t info);
VORNA_EXPORT int32_t vorna_broker_get_desktop_connection_property(
    vorna_broker_desktop_connection_t info, uint32_t property, char* buffer, uint32_t* length);
VORNA_EXPORT int32_t vorna_broker_get_num_desktop_connection_agent_variables(
    vorna_broker_desktop_connection_t info, int32_t* count);
VORNA_EXPORT int32_t vorna_broker_get_desktop_connection_agent_variable(
    vorna_broker_desktop_connection_t info, uint32_t index, char* name, uint32_t* name_length,
    char* value, uint32_t* value_length);
