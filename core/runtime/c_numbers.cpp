#include "core/runtime/c_numbers.h"

#include <locale.h>

#include <cstdio>

namespace {

// Made once and kept for the process's life: threads may log up to its very end. Null when it
// could not be made (no memory), and the thread's own locale is used.
locale_t cLocale() {
    static const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return made;
}

// The thread in the C locale while it lives, and back in the one it had afterwards.
class InCLocale {
public:
    InCLocale()
        : previous_(cLocale() != static_cast<locale_t>(0) ? uselocale(cLocale())
                                                          : static_cast<locale_t>(0)) {}
    ~InCLocale() {
        if (previous_ != static_cast<locale_t>(0)) uselocale(previous_);
    }
    InCLocale(const InCLocale&) = delete;
    InCLocale& operator=(const InCLocale&) = delete;

private:
    locale_t previous_;
};

}  // namespace

int quil_c_vsnprintf(char* out, size_t size, const char* format, va_list args) {
    const InCLocale inC;
    return std::vsnprintf(out, size, format, args);
}

int quil_c_snprintf(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = quil_c_vsnprintf(out, size, format, args);
    va_end(args);
    return length;
}
