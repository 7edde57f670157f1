#pragma once
// Whether what a program printed reached its reader. Help, a version, a listing or a value is
// the whole answer of some runs; one lost to a full disk or a closed pipe is no success.

#include <ostream>
#include <string>

namespace vorna::app {

// Pushes out what `out` still holds. Empty when everything written to it got out, else
// "Cannot write the output", followed by the system's reason when it gave one.
std::string outputFailure(std::ostream& out);

}  // namespace vorna::app
