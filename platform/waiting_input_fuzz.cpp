// Fuzz target: standard input read through the waiting stream, written by another thread in
// pieces whose sizes the first byte picks, so reads find the pipe empty between them. Whatever
// the bytes, the lines read give back exactly the bytes written.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <istream>
#include <string>
#include <thread>

#include "platform/waiting_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    std::thread writer([&] {
        for (size_t at = 0; at < text.size(); at += piece) {
            const size_t length = std::min(piece, text.size() - at);
            if (::write(ends[1], text.data() + at, length) != static_cast<ssize_t>(length)) {
                std::abort();
            }
        }
        ::close(ends[1]);
    });
    vorna::platform::WaitingInputBuffer buffer(ends[0]);
    std::istream in(&buffer);
    std::string read;
    std::string line;
    while (std::getline(in, line)) {
        read += line;
        if (!in.eof()) read += '\n';
    }
    writer.join();
    ::close(ends[0]);
    if (read != text) std::abort();
    return 0;
}
