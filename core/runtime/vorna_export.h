// Marks a function exported from a shared library of the system; everything else is hidden.
#pragma once

#define VORNA_EXPORT extern "C" __attribute__((visibility("default")))
