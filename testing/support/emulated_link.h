// An emulated network link for tests and benchmarks of the packet layer: two TUN devices, one
// in the calling thread's network namespace ("near", 10.77.0.1/24) and one in a second
// namespace ("far", 10.77.0.2/24; one link per namespace at a time), joined by a forwarding thread
// that gives each direction a one-way delay, a random loss (seeded, so a run repeats) and
// optionally a bottleneck rate with a drop-tail queue. The kernel's own link emulation (netem) is
// not needed.
//
// The far namespace belongs to a thread of the link that serves requests: sockets made and
// processes started through runInFar() live there. Everything must run in a private network
// namespace: a program runs itself again under `unshare -rn` (runSelfInPrivateNetwork) and the
// link refuses to start anywhere else, so the machine's real network is never touched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/child_process.h"

namespace vorna::testing {

// ---- a private network for the whole program ------------------------------------------
// True in the run that runSelfInPrivateNetwork started.
bool inPrivateNetwork();
// Whether this machine lets an unprivileged process make a private network (unshare -rn).
bool privateNetworkAvailable();
// Why an emulated link cannot be made here, empty when it can: besides a private network its
// devices need /dev/net/tun, which the machine may keep for root (mode 0600) even where
// unshare -rn works, and the user namespace does not lift that.
std::string emulatedLinkUnavailable();
// Runs this program again inside a new user and network namespace with the loopback device
// up, with `arguments` (shell-quoted here) and standard error joined to the output.
CommandResult runSelfInPrivateNetwork(const std::vector<std::string>& arguments);
// Replaces this process by itself inside a new private network (for a program whose output
// should stream, such as a benchmark); returns only when that could not be started.
void execSelfInPrivateNetwork(int argc, char** argv);

// ---- the link -------------------------------------------------------------------------
// How one direction of the link treats the IPv4 packets that enter it.
struct LinkShape {
    std::chrono::microseconds delay{0};  // one way, added after the bottleneck
    double loss = 0;                     // probability that a packet is lost on the wire
    uint64_t rate_bps = 0;               // bottleneck rate in bits/s; 0: none
    uint32_t queue_bytes = 0;            // drop-tail queue in front of the bottleneck

    // A queue that holds `ms` of traffic at `rate_bps`.
    static uint32_t queueFor(uint64_t rate_bps, uint32_t ms) {
        return static_cast<uint32_t>(rate_bps / 8 * ms / 1000);
    }
};

// What one direction did so far.
struct LinkCounts {
    uint64_t packets_in = 0;  // IPv4 packets that entered
    uint64_t bytes_in = 0;
    uint64_t delivered = 0;  // written to the other end
    uint64_t bytes_delivered = 0;
    uint64_t random_losses = 0;  // lost on the wire (the loss probability)
    uint64_t queue_drops = 0;    // found the bottleneck's queue full
    uint64_t write_failures = 0;
};

struct EmulatedLinkConfig {
    LinkShape near_to_far;
    LinkShape far_to_near;
    uint64_t seed = 1;
};

class EmulatedLink {
public:
    static constexpr const char* kNearAddress = "10.77.0.1";
    static constexpr const char* kFarAddress = "10.77.0.2";
    enum Direction { kNearToFar = 0, kFarToNear = 1 };

    // Makes the far namespace, both devices and starts forwarding; ok() tells whether it all
    // worked (error() says what did not).
    explicit EmulatedLink(const EmulatedLinkConfig& config);
    // Stops forwarding, closes both devices (which removes them) and ends the far thread.
    ~EmulatedLink();
    EmulatedLink(const EmulatedLink&) = delete;
    EmulatedLink& operator=(const EmulatedLink&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Runs `work` on the far namespace's thread and waits until it returned; callers on several
    // threads take turns. On a link that is not ok(), `work` does not run.
    void runInFar(const std::function<void()>& work);
    // A UDP socket of the far namespace bound to the far address and `port`; -1 on failure.
    int farUdpSocket(uint16_t port);
    // A UDP socket of this (the near) namespace bound to the near address and `port`; -1 on
    // failure.
    static int nearUdpSocket(uint16_t port);
    // Takes the near device down (its routes go with it, its address stays) or brings it up
    // again, as a cable pulled and plugged back in; an empty text, or what failed.
    static std::string setNearDeviceUp(bool up);
    // Sets the near device's MTU (1500 when made), as a smaller link on the path would; an
    // empty text, or what failed.
    static std::string setNearDeviceMtu(int mtu);
    // A process started in the far namespace; null on a link that is not ok().
    std::unique_ptr<ChildProcess> startInFar(const std::vector<std::string>& argv,
                                             ChildProcessOptions options = {});

    LinkCounts counts(Direction direction) const;

private:
    struct Held {
        std::chrono::steady_clock::time_point release;
        std::vector<uint8_t> bytes;
    };
    struct AtomicCounts {
        std::atomic<uint64_t> packets_in{0}, bytes_in{0}, delivered{0}, bytes_delivered{0},
            random_losses{0}, queue_drops{0}, write_failures{0};
    };
    struct Way {
        LinkShape shape;
        std::mt19937_64 random;
        std::deque<Held> held;  // in release order
        std::chrono::steady_clock::time_point busy_until{};
        AtomicCounts counts;
        int in_fd = -1;
        int out_fd = -1;
    };

    void farLoop(std::promise<int>* unshared);
    void forwardLoop();
    void admit(Way& way, const uint8_t* packet, size_t length,
               std::chrono::steady_clock::time_point now);
    void readAll(Way& way);
    void releaseDue(Way& way, std::chrono::steady_clock::time_point now);
    bool nextRelease(std::chrono::steady_clock::time_point* when) const;

    std::string error_;
    Way ways_[2];
    std::vector<uint8_t> read_buffer_;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread forwarder_;
    // The far thread's requests, one at a time. Each caller waits for the number of its own
    // request to be finished, so a caller that comes while another waits cannot take or reset
    // the other's completion.
    std::mutex far_mutex_;
    std::condition_variable far_changed_;
    const std::function<void()>* far_work_ = nullptr;
    uint64_t far_posted_ = 0;    // requests handed to the far thread so far
    uint64_t far_finished_ = 0;  // requests it has finished
    bool far_stop_ = false;
    std::thread far_;
};

}  // namespace vorna::testing
