// TEMPORARY stand-in for the log-folder and log-file utilities that are being written on
// another branch; removed once they land.
#pragma once

#include <cstddef>
#include <cstdint>

int32_t quil_util_get_log_dir(char* buffer, size_t size, const char* folder);
int32_t quil_util_delete_old_files(const char* pattern, uint32_t days);
int32_t quil_util_create_log_file(char* buffer, size_t size, const char* folder, const char* name, int* fd);
int32_t quil_util_get_system_info(char* buffer, size_t size);
