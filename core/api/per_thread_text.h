// A text of each calling thread that an export hands out by pointer: another thread's call
// cannot free or overwrite the text a caller is still reading, and a thread's text goes when
// the thread ends. Kept by a key of the thread library rather than a thread_local object: the
// destructor of one would keep the library in the process after the application unloads it,
// until that thread ends (the application's main thread: for good), and the next load would
// find the old library with the state of its last run. The key and the texts of threads still
// running go with this object (the library's unload), so a thread that ends afterwards calls
// none of its code.
#pragma once

#include <pthread.h>

#include <mutex>
#include <set>
#include <string>

namespace vorna::api {

class PerThreadText {
public:
    PerThreadText();
    ~PerThreadText();
    PerThreadText(const PerThreadText&) = delete;
    PerThreadText& operator=(const PerThreadText&) = delete;

    // Replaces the calling thread's text and returns it, valid until this thread's next call
    // or its end; an empty text when the system had no key to give.
    const char* set(std::string value);

private:
    // What a thread's key holds.
    struct ThreadText {
        PerThreadText* owner;
        std::string text;
    };
    static void threadEnded(void* held);

    pthread_key_t key_{};
    const bool created_;
    std::mutex mutex_;
    std::set<ThreadText*> texts_;  // those of the threads that called and have not ended
};

}  // namespace vorna::api
