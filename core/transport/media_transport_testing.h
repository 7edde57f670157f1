// Test equipment for the media transport's tests: the runtime, descriptor pools and the
// transport brought up and down around each test, a plain UDP peer on loopback, packet chains
// as the data manager builds them, and a record of what the receive callback delivered.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/runtime/desc.h"
#include "core/runtime/rtos.h"
#include "core/transport/media_transport.h"
#include "core/transport/media_transport_internal.h"

namespace vorna::testing {

// A UDP socket on the loopback address of `family` (127.0.0.1 or ::1) playing the host's side.
class UdpPeer {
public:
    explicit UdpPeer(int family = AF_INET) : family_(family) {
        fd_ = ::socket(family_, SOCK_DGRAM, 0);
        sockaddr_storage address = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length());
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = family_ == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
        const int size = 4 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // The next datagram, or an empty vector when none comes within `limit`.
    std::vector<uint8_t> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // A signal the test program handles ends a wait early: the wait goes on for the rest.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd readable{fd_, POLLIN, 0};
            const int ready =
                ::poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (ready > 0) break;
            if (ready == 0 || errno != EINTR) return {};
        }
        uint8_t buffer[2048];  // larger than any datagram the transport sends
        ssize_t n;
        while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
        }
        return std::vector<uint8_t>(buffer, buffer + (n > 0 ? n : 0));
    }

    void sendTo(uint16_t port, const std::vector<uint8_t>& datagram) const {
        const sockaddr_storage to = loopback(port);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 length());
    }

private:
    sockaddr_storage loopback(uint16_t port) const {
        sockaddr_storage address{};
        if (family_ == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(port);
            v6.sin6_addr = in6addr_loopback;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        return address;
    }
    socklen_t length() const {
        return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    }

    int family_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// What the receive callback was given.
struct DeliveredPacket {
    uint32_t classification;
    uint32_t transport_word;
    uint32_t length;
    std::vector<uint8_t> media;      // the media packet after the 34-byte prefix
    std::vector<uint8_t> prefix_ip;  // bytes 18..25 of the buffer (length and protocol)
    uint32_t user_word;              // the chain's user word
};

class Deliveries {
public:
    static Deliveries& instance() {
        static Deliveries deliveries;
        return deliveries;
    }
    static int32_t callback(quil_desc* chain, uint32_t word, uint32_t classification,
                            uint32_t length) {
        DeliveredPacket p{classification,
                          word,
                          length,
                          std::vector<uint8_t>(chain->data_start + 34, chain->data_end),
                          std::vector<uint8_t>(chain->buffer + 18, chain->buffer + 26),
                          chain->user_word};
        (void)quil_desc_put(chain);  // the callee owns the chain
        Deliveries& self = instance();
        std::unique_lock lock(self.mutex_);
        self.packets_.push_back(std::move(p));
        self.changed_.notify_all();
        // Held with the chain given back: once let go the callback touches nothing of the
        // transport.
        self.changed_.wait(lock, [&self] { return !self.holding_; });
        return QUIL_OK;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        packets_.clear();
        holding_ = false;
    }
    // Holds the callback of each later delivery, once it has recorded its packet, until
    // release(): the test then knows the packet thread takes no other datagram meanwhile.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits (real time) until `count` packets arrived; the packets so far.
    std::vector<DeliveredPacket> waitFor(
        size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return packets_.size() >= count; });
        return packets_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DeliveredPacket> packets_;
    bool holding_ = false;
};

constexpr quil_desc_config kMediaTestPools{60, 256, 1600, 4096};

// A chain as the data manager hands it over: header descriptor (2 alignment bytes, 34-byte
// prefix, media packet start) and one payload descriptor holding the rest of the media packet.
inline quil_desc* makeChain(const std::vector<uint8_t>& media, bool encrypt) {
    quil_desc* header = nullptr;
    quil_desc* payload = nullptr;
    if (quil_desc_get(QUIL_DESC_POOL_NORMAL_ID, &header) != QUIL_OK ||
        quil_desc_get(QUIL_DESC_POOL_LARGE_ID, &payload) != QUIL_OK) {
        return nullptr;
    }
    std::memset(header->buffer, 0xA5, 52);  // the prefix content is never sent
    const size_t head = std::min<size_t>(media.size(), 16);
    std::memcpy(header->buffer + 36, media.data(), head);
    header->data_start = header->buffer + 2;
    header->data_end = header->buffer + 36 + head;
    header->flags &= ~QUIL_DESC_FLAG_LAST;
    header->next = payload;
    header->user_word = encrypt ? 1 : 0;
    std::memcpy(payload->buffer, media.data() + head, media.size() - head);
    payload->data_start = payload->buffer;
    payload->data_end = payload->buffer + (media.size() - head);
    payload->flags |= QUIL_DESC_FLAG_LAST;
    return header;
}

// A media packet of `length` bytes on `channel`, its bytes counting up from `seed`.
inline std::vector<uint8_t> mediaPacket(uint8_t channel, size_t length, uint8_t seed = 1) {
    std::vector<uint8_t> media(length);
    for (size_t i = 0; i < length; ++i) media[i] = static_cast<uint8_t>(seed + i);
    if (!media.empty()) media[0] = channel;
    return media;
}

// Keys with fixed, recognisable values (key set B in use).
inline vgmac_crypt_state fixedState(uint32_t spi, uint32_t salt, uint8_t key_seed) {
    vgmac_crypt_state state{};
    state.b.spi = spi;
    state.b.salt = salt;
    for (int i = 0; i < 32; ++i) state.b.key[i] = static_cast<uint8_t>(key_seed + i);
    state.header_spi = spi;
    vgmac_seed_nonce(&state, salt);
    return state;
}

// A protected datagram as a sender with `state` builds it around `media`, with the given pad
// byte claimed in the trailer (the real count unless a test lies about it).
inline std::vector<uint8_t> protectedDatagram(vgmac_crypt_state* state,
                                              const std::vector<uint8_t>& media,
                                              int claimed_pad = -1) {
    const uint32_t length = static_cast<uint32_t>(media.size());
    const uint32_t protected_length = (length + 18 + 3) & ~3u;
    const uint32_t pad = protected_length - length - 18;
    alignas(16) uint8_t frame[1700] = {};
    std::memcpy(frame + 16, media.data(), length);
    frame[16 + length + pad] = static_cast<uint8_t>(claimed_pad < 0 ? pad : claimed_pad);
    if (vgmac_encrypt_packet(state, frame, protected_length) != QUIL_OK) return {};
    return std::vector<uint8_t>(frame, frame + protected_length + 16);
}

// The runtime, the pools and an initialised, open transport for each test.
class MediaTransportTest : public ::testing::Test {
protected:
    // The descriptor pools the test runs with.
    virtual const quil_desc_config& pools() const { return kMediaTestPools; }

    void SetUp() override {
        ASSERT_EQ(quil_rtos_init(), QUIL_OK);
        ASSERT_EQ(quil_rtos_open(), QUIL_OK);
        ASSERT_EQ(quil_desc_init(&pools()), QUIL_OK);
        Deliveries::instance().clear();
        ASSERT_EQ(quil_gmac_init(nullptr, 0, VGMAC_PROTOCOL_UDP, &Deliveries::callback), QUIL_OK);
        ASSERT_EQ(quil_vgmac_open(), QUIL_OK);
    }
    void TearDown() override {
        (void)quil_vgmac_close_vorna_sock();  // may have been closed by the test
        (void)quil_vgmac_close();
        quil_gmac_exit();
        quil_desc_exit();
        EXPECT_EQ(quil_rtos_exit(), QUIL_OK);
    }

    // Opens the media socket on a free port of the usual range and points it at the peer.
    uint16_t connectTo(const UdpPeer& peer) {
        uint16_t port = 0;
        EXPECT_EQ(quil_vgmac_open_vorna_sock(50002, 4096, &port, QUIL_AF_INET, "127.0.0.1",
                                             &MediaTransportTest::socketError, this),
                  QUIL_OK);
        EXPECT_EQ(quil_vgmac_connect_vorna_sock(peer.port(), QUIL_AF_INET, "127.0.0.1"), QUIL_OK);
        return port;
    }

    void configure(uint32_t algorithm, vgmac_crypt_state* tx, vgmac_crypt_state* rx,
                   uint32_t expected_spi) {
        vgmac_crypt_config config{1, algorithm, tx, rx, htonl(expected_spi)};
        ASSERT_EQ(quil_gmac_crypt_config(&config), QUIL_OK);
    }

    // Sends one media packet through the transport; the bytes it reported.
    uint32_t send(const std::vector<uint8_t>& media, bool encrypt, uint32_t word = 0,
                  int32_t expected = QUIL_OK) {
        quil_desc* chain = makeChain(media, encrypt);
        EXPECT_NE(chain, nullptr);
        uint32_t bytes = 0;
        EXPECT_EQ(quil_vgmac_encrypt_and_send(chain, word, &bytes), expected);
        EXPECT_EQ(quil_desc_put(chain), QUIL_OK);
        return bytes;
    }

    static void socketError(void* argument, int32_t cause) {
        auto* self = static_cast<MediaTransportTest*>(argument);
        std::lock_guard lock(self->causes_mutex_);
        self->causes_.push_back(cause);
    }
    std::vector<int32_t> causes() {
        std::lock_guard lock(causes_mutex_);
        return causes_;
    }

private:
    std::mutex causes_mutex_;
    std::vector<int32_t> causes_;
};

}  // namespace vorna::testing
