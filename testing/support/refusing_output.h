// An output stream that refuses every byte, as standard output does on a full disk or a
// closed pipe: for tests of programs whose printed answer is their result.
#pragma once

#include <ostream>
#include <streambuf>

namespace vorna::testing {

class RefusingBuffer : public std::streambuf {
protected:
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
    int sync() override { return -1; }
};

class RefusingOutput : public std::ostream {
public:
    RefusingOutput() : std::ostream(&buffer_) {}

private:
    RefusingBuffer buffer_;
};

}  // namespace vorna::testing
