// The OZV client certificate's files. The certificate chain and its key ship as two PEM
// files in a folder that is a setting (the installed folder by default); before the core
// starts, the client copies them into a folder of the current user, readable by that user
// alone, and hands the copies' paths to the core.
#pragma once

#include <cstdint>

enum : uint32_t { QUIL_OZV_PATH_SIZE = 260 };

// The shipped files' folder when the setting is empty.
const char* quil_certificate_ozv_default_folder();

// Copies "ozv_cert.pem" and "ozv_key.pem" from `source_folder` (null or empty: the default)
// into the user's private folder, each file mode 0600 in a folder of mode 0700, and writes
// the copies' paths. 0; -502 for a null output; -505 when a path does not fit; -500 when a
// file cannot be read or written (the outputs are then empty).
int32_t quil_certificate_export_ozv_client_files(const char* source_folder, char* cert_path, uint32_t cert_size,
                                                 char* key_path, uint32_t key_size);
