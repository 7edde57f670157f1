#include "testing/support/emulated_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorna::testing {

namespace {

constexpr const char* kPrivateNetworkVariable = "VORNA_PRIVATE_NETWORK";
constexpr const char* kNearDevice = "elink0";
constexpr const char* kFarDevice = "elink1";
constexpr size_t kMaxPacket = 65536;
// Packets read from one device before the other gets its turn.
constexpr int kReadBatch = 64;

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Sets or clears the up flags of the device that `request` names, through the socket `fd`.
std::string setUp(int fd, ifreq& request, bool up) {
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return systemError("SIOCGIFFLAGS");
    const short flags = IFF_UP | IFF_RUNNING;
    request.ifr_flags =
        static_cast<short>(up ? request.ifr_flags | flags : request.ifr_flags & ~flags);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) return systemError("SIOCSIFFLAGS");
    return {};
}

// Brings a device of the calling thread's namespace up, with an IPv4 address and /24 when
// `address` is given.
std::string configureDevice(const char* name, const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    std::string error;
    if (address != nullptr) {
        auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        if (::ioctl(fd, SIOCSIFADDR, &request) != 0) error = systemError("SIOCSIFADDR");
        auto* mask = reinterpret_cast<sockaddr_in*>(&request.ifr_netmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = htonl(0xFFFFFF00u);
        if (error.empty() && ::ioctl(fd, SIOCSIFNETMASK, &request) != 0) {
            error = systemError("SIOCSIFNETMASK");
        }
    }
    if (error.empty()) error = setUp(fd, request, true);
    ::close(fd);
    return error.empty() ? error : std::string(name) + ": " + error;
}

// A TUN device (IP packets without a further header) of the calling thread's namespace,
// addressed and up; its non-blocking descriptor, -1 with `error` set on failure.
int openTun(const char* name, const char* address, std::string* error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("/dev/net/tun");
        return -1;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        *error = systemError("TUNSETIFF");
        ::close(fd);
        return -1;
    }
    *error = configureDevice(name, address);
    if (!error->empty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A UDP socket of the calling thread's namespace bound to `address` and `port`; -1 on failure.
int boundUdpSocket(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) closeFd(fd);
    return fd;
}

}  // namespace

bool inPrivateNetwork() {
    const char* value = std::getenv(kPrivateNetworkVariable);
    return value != nullptr && std::string(value) == "1";
}

bool privateNetworkAvailable() {
    return runCommand("unshare -rn true 2>&1").status == 0;
}

std::string emulatedLinkUnavailable() {
    if (!privateNetworkAvailable()) return "unshare -rn is not available";
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return systemError("/dev/net/tun") + ": this account cannot make TUN devices";
    ::close(fd);
    return "";
}

CommandResult runSelfInPrivateNetwork(const std::vector<std::string>& arguments) {
    std::string command = std::string(kPrivateNetworkVariable) +
                          "=1 unshare -rn sh -c 'ip link set lo up && exec \"$0\" \"$@\"' " +
                          quoted(thisProgram());
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return runCommand(command + " 2>&1");
}

void execSelfInPrivateNetwork(int argc, char** argv) {
    const std::string self = thisProgram();
    std::vector<const char*> args = {
        "unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", self.c_str()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv(kPrivateNetworkVariable, "1", 1);
    ::execvp("unshare", const_cast<char* const*>(args.data()));
}

EmulatedLink::EmulatedLink(const EmulatedLinkConfig& config) {
    if (!inPrivateNetwork()) {
        error_ = "the emulated link runs only inside a private network";
        return;
    }
    ways_[kNearToFar].shape = config.near_to_far;
    ways_[kFarToNear].shape = config.far_to_near;
    ways_[kNearToFar].random.seed(config.seed);
    ways_[kFarToNear].random.seed(config.seed * 0x9E3779B97F4A7C15ull + 1);
    std::promise<int> unshared;
    std::future<int> made = unshared.get_future();
    far_ = std::thread(&EmulatedLink::farLoop, this, &unshared);
    if (const int failure = made.get(); failure != 0) {
        error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(failure);
        return;
    }
    std::string error;
    const int near_fd = openTun(kNearDevice, kNearAddress, &error);
    int far_fd = -1;
    if (near_fd >= 0) {
        runInFar([&] {
            error = configureDevice("lo", nullptr);
            if (error.empty()) far_fd = openTun(kFarDevice, kFarAddress, &error);
        });
    }
    ways_[kNearToFar].in_fd = ways_[kFarToNear].out_fd = near_fd;
    ways_[kFarToNear].in_fd = ways_[kNearToFar].out_fd = far_fd;
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (error.empty() && wake_fd_ < 0) error = systemError("eventfd");
    if (!error.empty()) {
        error_ = error;
        return;
    }
    forwarder_ = std::thread(&EmulatedLink::forwardLoop, this);
}

EmulatedLink::~EmulatedLink() {
    if (forwarder_.joinable()) {
        stop_ = true;
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        forwarder_.join();
    }
    closeFd(ways_[kNearToFar].in_fd);
    closeFd(ways_[kFarToNear].in_fd);
    closeFd(wake_fd_);
    if (far_.joinable()) {
        {
            std::lock_guard lock(far_mutex_);
            far_stop_ = true;
        }
        far_changed_.notify_all();
        far_.join();
    }
}

void EmulatedLink::farLoop(std::promise<int>* unshared) {
    const bool ok = ::unshare(CLONE_NEWNET) == 0;
    unshared->set_value(ok ? 0 : errno);
    if (!ok) return;
    std::unique_lock lock(far_mutex_);
    for (;;) {
        far_changed_.wait(lock, [&] { return far_stop_ || far_work_ != nullptr; });
        if (far_work_ != nullptr) {
            (*far_work_)();
            far_work_ = nullptr;
            ++far_finished_;
            far_changed_.notify_all();
        } else {
            return;
        }
    }
}

void EmulatedLink::runInFar(const std::function<void()>& work) {
    if (!error_.empty()) return;  // no far thread to ask
    std::unique_lock lock(far_mutex_);
    if (far_stop_) return;
    far_changed_.wait(lock, [&] { return far_work_ == nullptr; });
    far_work_ = &work;
    const uint64_t mine = ++far_posted_;
    far_changed_.notify_all();
    far_changed_.wait(lock, [&] { return far_finished_ >= mine; });
}

int EmulatedLink::farUdpSocket(uint16_t port) {
    int fd = -1;
    runInFar([&] { fd = boundUdpSocket(kFarAddress, port); });
    return fd;
}

int EmulatedLink::nearUdpSocket(uint16_t port) {
    return boundUdpSocket(kNearAddress, port);
}

std::string EmulatedLink::setNearDeviceMtu(int mtu) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, kNearDevice, IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    std::string error = ::ioctl(fd, SIOCSIFMTU, &request) == 0 ? "" : systemError("SIOCSIFMTU");
    ::close(fd);
    return error.empty() ? error : std::string(kNearDevice) + ": " + error;
}

std::string EmulatedLink::setNearDeviceUp(bool up) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, kNearDevice, IFNAMSIZ - 1);
    std::string error = setUp(fd, request, up);
    ::close(fd);
    return error.empty() ? error : std::string(kNearDevice) + ": " + error;
}

std::unique_ptr<ChildProcess> EmulatedLink::startInFar(const std::vector<std::string>& argv,
                                                       ChildProcessOptions options) {
    std::unique_ptr<ChildProcess> process;
    runInFar([&] { process = std::make_unique<ChildProcess>(argv, std::move(options)); });
    return process;
}

LinkCounts EmulatedLink::counts(Direction direction) const {
    const AtomicCounts& c = ways_[direction].counts;
    return LinkCounts{c.packets_in.load(),      c.bytes_in.load(),      c.delivered.load(),
                      c.bytes_delivered.load(), c.random_losses.load(), c.queue_drops.load(),
                      c.write_failures.load()};
}

// A packet entering one direction: the bottleneck's queue (when there is a rate) takes it or
// drops it, the wire loses it at random or it is held until its departure plus the delay.
void EmulatedLink::admit(Way& way, const uint8_t* packet, size_t length,
                         std::chrono::steady_clock::time_point now) {
    using std::chrono::nanoseconds;
    way.counts.packets_in++;
    way.counts.bytes_in += length;
    std::chrono::steady_clock::time_point departure = now;
    if (way.shape.rate_bps > 0) {
        const double bytes_per_ns = static_cast<double>(way.shape.rate_bps) / 8e9;
        const double backlog =
            way.busy_until > now
                ? static_cast<double>((way.busy_until - now).count()) * bytes_per_ns
                : 0;
        if (backlog + static_cast<double>(length) > way.shape.queue_bytes) {
            way.counts.queue_drops++;
            return;
        }
        const auto sending = nanoseconds(static_cast<int64_t>(length / bytes_per_ns));
        way.busy_until = std::max(way.busy_until, now) + sending;
        departure = way.busy_until;
    }
    if (way.shape.loss > 0 &&
        std::uniform_real_distribution<double>(0, 1)(way.random) < way.shape.loss) {
        way.counts.random_losses++;
        return;
    }
    way.held.push_back(
        Held{departure + way.shape.delay, std::vector<uint8_t>(packet, packet + length)});
}

void EmulatedLink::readAll(Way& way) {
    read_buffer_.resize(kMaxPacket);  // the forwarding thread's own
    uint8_t* buffer = read_buffer_.data();
    for (int i = 0; i < kReadBatch; ++i) {
        const ssize_t n = ::read(way.in_fd, buffer, read_buffer_.size());
        if (n <= 0) return;
        if ((buffer[0] >> 4) != 4) continue;  // IPv4 only (the kernel's IPv6 chatter stays)
        admit(way, buffer, static_cast<size_t>(n), std::chrono::steady_clock::now());
    }
}

void EmulatedLink::releaseDue(Way& way, std::chrono::steady_clock::time_point now) {
    while (!way.held.empty() && way.held.front().release <= now) {
        const std::vector<uint8_t>& bytes = way.held.front().bytes;
        // Counted before the write, so a receiver that has the packet also sees it counted.
        way.counts.delivered++;
        way.counts.bytes_delivered += bytes.size();
        if (::write(way.out_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            way.counts.delivered--;
            way.counts.bytes_delivered -= bytes.size();
            way.counts.write_failures++;
        }
        way.held.pop_front();
    }
}

bool EmulatedLink::nextRelease(std::chrono::steady_clock::time_point* when) const {
    bool any = false;
    for (const Way& way : ways_) {
        if (way.held.empty()) continue;
        if (!any || way.held.front().release < *when) *when = way.held.front().release;
        any = true;
    }
    return any;
}

// Waits on both devices and the wake-up descriptor until the next held packet is due.
void EmulatedLink::forwardLoop() {
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        for (Way& way : ways_) releaseDue(way, now);
        std::chrono::steady_clock::time_point due;
        timespec wait{};
        const timespec* limit = nullptr;
        if (nextRelease(&due)) {
            const auto left = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count());
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
            limit = &wait;
        }
        pollfd fds[3] = {{ways_[kNearToFar].in_fd, POLLIN, 0},
                         {ways_[kFarToNear].in_fd, POLLIN, 0},
                         {wake_fd_, POLLIN, 0}};
        if (::ppoll(fds, 3, limit, nullptr) < 0 && errno != EINTR) return;
        if ((fds[0].revents & POLLIN) != 0) readAll(ways_[kNearToFar]);
        if ((fds[1].revents & POLLIN) != 0) readAll(ways_[kFarToNear]);
    }
}

}  // namespace vorna::testing
