#pragma once
// Text formatting with the C library's conversions in the C locale, whatever locale the process
// has taken up: an application may set the user's (a Qt program's start does, with
// setlocale(LC_ALL, "")), and "%f" and "%g" would then write a decimal comma into log lines and
// texts that tools and peers read with a decimal point. Only the calling thread's locale is
// switched, for the call alone; other threads and the process locale are left as they are.

#include <cstdarg>
#include <cstddef>

// As std::vsnprintf, in the C locale.
int quil_c_vsnprintf(char* out, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
// As std::snprintf, in the C locale.
int quil_c_snprintf(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
