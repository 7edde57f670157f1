// The application's folders, the log folder, and the naming, creation and clean-up of log
// files. Paths are UTF-8; a folder's path ends with '/'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/runtime/quil_result.h"

// Kinds of application folder for quil_util_get_app_dir.
enum quil_app_dir_kind : int32_t {
    QUIL_APP_DIR_TEMP = 0,        // the temporary folder
    QUIL_APP_DIR_ROAMING = 1,     // roaming application data + "Quillmar/"
    QUIL_APP_DIR_LOCAL = 2,       // local application data + "Quillmar/"
    QUIL_APP_DIR_COMMON = 3,      // common application data + "Quillmar/"
    QUIL_APP_DIR_LOCAL_LOGS = 4,  // local application data + "Quillmar/VornaClient/logs/"
};

// Shell folder identifiers accepted by quil_util_get_special_folder.
enum quil_special_folder : int32_t {
    QUIL_FOLDER_APPDATA = 0x1a,         // roaming application data
    QUIL_FOLDER_LOCAL_APPDATA = 0x1c,   // local application data
    QUIL_FOLDER_COMMON_APPDATA = 0x23,  // common application data
};

// The folder of a kind, ending with '/'. 0, or -500 when it cannot be found or does not fit.
// With create set, kinds 0 and 4 also create the whole path and return that result.
QUIL_NODISCARD quil_result quil_util_get_app_dir(char* buffer, size_t size, int32_t kind,
                                                 bool create);

// quil_util_get_app_dir (creating) followed by file_name; -500 when anything does not fit.
QUIL_NODISCARD quil_result quil_util_get_app_file_path(char* buffer, size_t size, int32_t kind,
                                                       const char* file_name);

// Creates every folder along the path unless it is readable and writable already.
// 0, or -500 when a step fails or the folder is still not accessible.
QUIL_NODISCARD quil_result quil_util_make_dir_path(const char* path);

// The log folder (at most min(size, 260) bytes): the administrator's "LogFolder" when it
// names a usable folder, else the caller's folder (created when missing), else the default
// one under local application data. 0, or -500 when the default folder cannot be made or
// the caller's folder cannot be used (too long, or not a folder that can be made).
QUIL_NODISCARD quil_result quil_util_get_log_dir(char* buffer, size_t size, const char* folder);

// "<folder><name>*.txt", the name taken literally (its wildcard characters escaped), so the
// pattern matches only that name's log files; -502 for a null argument, -505 when it does
// not fit.
QUIL_NODISCARD quil_result quil_util_log_file_pattern(char* buffer, size_t size, const char* folder,
                                                      const char* name);

// Deletes the files matching the pattern (a folder, '/', and a name with wildcards) that
// were last written more than `days` days ago, but for a log file that a process still has
// open from quil_util_create_log_file. 0 when the pattern matched anything, -501 otherwise or
// when it names no folder, -502 for a null pattern.
QUIL_NODISCARD quil_result quil_util_delete_old_files(const char* pattern, uint32_t days);

// Creates "<folder><name>_<UTC start time>_<counter><pid>.txt" with the first counter whose
// name is free and opens it for appending; when every name up to counter 32766 is taken, the
// file of that last one is opened for appending instead. The name goes to buffer, the open
// descriptor to fd_out (-1 on failure). 0, -500 (also when the name is a link, anything else
// that is not a regular file, or another account's file), or -502 for a null argument.
QUIL_NODISCARD quil_result quil_util_create_log_file(char* buffer, size_t size, const char* folder,
                                                     const char* name, int* fd_out);

// The length of the name quil_util_create_log_file would give the file now (without its
// terminator); SIZE_MAX for a null argument.
size_t quil_util_log_file_name_length(const char* folder, const char* name);

// Whether any file-system entry matches the path (wildcards '*' and '?' in its last part).
bool quil_util_file_exists(const char* path);

// Appends '/' unless the path ends with one; 0, or -500 when there is no room.
QUIL_NODISCARD quil_result quil_util_path_add_separator(char* path, size_t size);
std::string quil_util_path_with_separator(std::string path);

// A shell folder (quil_special_folder) into buffer; true when found and it fits. The
// window handle is not used on this platform.
bool quil_util_get_special_folder(void* window, char* buffer, size_t size, int32_t folder_id,
                                  bool create);
