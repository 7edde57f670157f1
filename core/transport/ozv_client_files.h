// The OZV client certificate's files. The certificate chain and its key ship as two PEM
// files in a folder that is the setting vorna.ozv_client_files_folder (empty: the shipped
// folder); the client copies them into a folder of the current user, readable by that user
// alone, and hands the copies' paths to the core.
#pragma once

#include "core/runtime/quil_result.h"

#include <cstdint>

enum : uint32_t { QUIL_OZV_PATH_SIZE = 260 };

// The shipped files' folder, used when the setting is empty: the installed folder, or, when
// that holds no certificate and the program runs from its build tree, the source tree's.
const char* quil_certificate_ozv_default_folder();

// The same for code held in `code_file` (the library or program the running code was loaded
// from): the source tree's folder only when that file lies in the build tree, so a copy of the
// library put anywhere else never takes its trusted chain from where the tree once was.
const char* quil_certificate_ozv_default_folder_for(const char* code_file);

// Copies "ozv_cert.pem" and "ozv_key.pem" from `source_folder` (null or empty: the folder
// setting when the environment manager runs and it is not empty, else the shipped folder)
// into the user's private folder, each file mode 0600 in a folder of mode 0700, and writes
// the copies' paths. 0; -502 for a null output; -505 when a path does not fit; -500 when a
// file cannot be read or written (the outputs are then empty).
QUIL_NODISCARD int32_t quil_certificate_export_ozv_client_files(const char* source_folder,
                                                                char* cert_path, uint32_t cert_size,
                                                                char* key_path, uint32_t key_size);
