// While it lives, the process can open no further descriptor, as when the system has none
// left to give (EMFILE): the limit is set to the lowest number not in use. Other threads of the
// process can open none either meanwhile, so a test keeps the shortage short.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vorna::testing {

class DescriptorShortage {
public:
    DescriptorShortage() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit full = saved_;
        full.rlim_cur = static_cast<rlim_t>(lowestFree);  // every number below it is in use
        inPlace_ = setrlimit(RLIMIT_NOFILE, &full) == 0;
    }
    ~DescriptorShortage() { end(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

    // False when the shortage could not be made (the test should then fail).
    bool inPlace() const { return inPlace_; }

    // Gives the process its descriptors back before the end of the scope.
    void end() {
        if (inPlace_) setrlimit(RLIMIT_NOFILE, &saved_);
        inPlace_ = false;
    }

private:
    rlimit saved_{};
    bool inPlace_ = false;
};

}  // namespace vorna::testing
