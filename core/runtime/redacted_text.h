// A loggable stand-in for a secret text (a session ID, a session tag): a short prefix and a
// hash of the whole, so that log lines about one secret can be matched without showing it.
#pragma once

#include <cstddef>

enum : size_t { QUIL_REDACTED_SIZE = 32 };

// At most a quarter of the text and never more than four characters of it, then "...#" and
// eight hexadecimal digits of its hash; "(null)" for a null text.
void quil_redact_text(const char* secret, char (&out)[QUIL_REDACTED_SIZE]);
