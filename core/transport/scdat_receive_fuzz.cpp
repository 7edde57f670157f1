// libFuzzer target: the secure data connections' receive path end to end, off a TLS peer. Per
// input the runtime, the socket layer and the secure data manager start afresh and open one
// connection to an in-process TLS peer (its certificates made once for the whole run). The peer
// sends the input's bytes, in writes the input cuts and lets go one at a time as the user's
// script says, then closes, resets or keeps the connection open; the user meanwhile fetches
// with the buffer capacities the script picks. The units expected are what the receive framing
// cuts from the whole stream at once.
//
// Checked: every unit handed out is whole, in order and equal to the one expected, its pieces'
// lengths and `remaining` add up, and `more` promises only a unit that is there; no unit comes
// twice, none beyond those expected, none is missed (but those a full queue refused, with
// more units than the queue holds), and every unit announced is readable until the user
// resets (after a loss too); nothing is fetched once the connection is gone; the connection's
// end is reported exactly once; the manager's thread is gone after the module's exit. The
// runtime's pools take their blocks from the heap, so a block not given back is a leak.
//
// Input: a flags byte (bits 0-1: the peer's end, 0 or 3 kept open, 1 closed, 2 reset; bit 2:
// the user resets at the end without reading what waits), a byte whose low four bits give the
// number of cuts, each cut as two bytes (little-endian length of a write), a byte giving the
// number of script steps, the steps (a byte each: low two bits 0, 1 or 2 a fetch with the
// capacity the other six bits pick, 3 the peer's next write), then the stream's bytes.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/runtime/rtos_thread_names.h"
#include "core/transport/scdat.h"
#include "core/transport/scdat_internal.h"
#include "core/transport/scnet_framing.h"
#include "core/transport/sock.h"
#include "core/transport/tls_test_fixtures.h"
#include "testing/support/eventually.h"
#include "testing/support/fuzz_write_cuts.h"
#include "testing/support/loopback_ends.h"
#include "testing/support/reaped_threads.h"
#include "testing/support/tls_peer.h"

namespace {

using namespace std::chrono_literals;
using vorna::transport::testing::TlsFixtures;

const uint8_t kSessionId[8] = {'s', 'e', 's', 's', 'i', 'o', 'n', '7'};
const uint8_t kNoHash[32] = {};
constexpr auto kLimit = 30s;  // for what must come soon; passing it is a fault

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "scdat_receive_fuzz: %s\n", what);
    std::abort();
}
#define CHECK_THAT(condition)                 \
    do {                                      \
        if (!(condition)) broken(#condition); \
    } while (0)

enum class End { kOpen, kClose, kReset };

struct Script {
    End end = End::kOpen;
    bool resetUnread = false;
    std::vector<std::string_view> writes;
    std::vector<uint8_t> steps;
    std::string_view stream;
};

Script readScript(const uint8_t* data, size_t size) {
    Script script;
    if (size < 3) return script;
    const uint32_t end = data[0] & 3;
    script.end = end == 1 ? End::kClose : end == 2 ? End::kReset : End::kOpen;
    script.resetUnread = (data[0] & 4) != 0;
    size_t at = 1;
    const size_t cuts = data[at++] & 15;
    const std::vector<size_t> lengths = vorna::testing::readWriteLengths(data, size, at, cuts);
    const size_t steps = at < size ? data[at++] : 0;
    for (size_t i = 0; i < steps && at < size; ++i) script.steps.push_back(data[at++]);
    script.stream = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
    script.writes = vorna::testing::cutIntoWrites(script.stream, lengths);
    return script;
}

uint32_t capacityOf(uint8_t step) {
    const uint32_t pick = step >> 2;
    switch (step & 3) {
        case 0:
            return pick + 1;  // 1 to 64 bytes
        case 1:
            return SCNET_UNIT_SIZE;
        default:
            return (pick + 1) * 64;  // 64 to 4096
    }
}

// ---- the units expected ------------------------------------------------------------------------

struct Unit {
    bool http = false;
    std::string bytes;  // what the user is handed: the APDU, or the text up to its first zero
};

struct StreamReader {
    std::string_view rest;
};

int readStream(void* context, uint8_t* to, int length, scnet_rx_state) {
    auto* reader = static_cast<StreamReader*>(context);
    if (reader->rest.empty()) return -1;
    const size_t n = std::min(reader->rest.size(), static_cast<size_t>(length));
    std::memcpy(to, reader->rest.data(), n);
    reader->rest.remove_prefix(n);
    return static_cast<int>(n);
}

// The units the framing cuts from the whole stream, up to its end or its first fault.
std::vector<Unit> expectedUnits(std::string_view stream) {
    quil_rtos_block_pool pool = nullptr;
    CHECK_THAT(quil_rtos_block_pool_create(&pool, "expected_units", sizeof(scnet_data_buf), 2) ==
               QUIL_OK);
    scnet_framing framing{};
    StreamReader reader{stream};
    std::vector<Unit> units;
    for (;;) {
        scnet_data_buf* unit = nullptr;
        if (scnet_framing_step(&framing, pool, readStream, &reader, &unit) != 0) break;
        if (unit == nullptr) continue;
        const uint8_t* bytes = scnet_unit_bytes(unit);
        Unit expected;
        expected.http = std::memcmp(bytes, "\0\0\0\0", 4) != 0;
        if (expected.http) {
            expected.bytes.assign(reinterpret_cast<const char*>(bytes),
                                  strnlen(reinterpret_cast<const char*>(bytes), SCNET_MAX_HTTP));
        } else {
            expected.bytes.assign(reinterpret_cast<const char*>(unit->data),
                                  scnet_apdu_length(unit));
        }
        units.push_back(std::move(expected));
        CHECK_THAT(scnet_release_unit(pool, unit) == QUIL_OK);
    }
    scnet_framing_reset(&framing, pool);
    CHECK_THAT(quil_rtos_block_pool_delete(pool) == QUIL_OK);
    return units;
}

// ---- the peer ----------------------------------------------------------------------------------

class Peer {
public:
    Peer() : peer_(options(), [this](vorna::testing::TlsConnection& c) { serve(c); }) {}

    uint16_t port() const { return peer_.port(); }

    void begin(const Script& script) {
        std::lock_guard lock(mutex_);
        script_ = &script;
        released_ = 0;
        written_ = 0;
        served_ = false;
    }
    // Lets the next write go; false when none is left.
    bool releaseWrite() {
        std::unique_lock lock(mutex_);
        if (released_ >= script_->writes.size()) return false;
        ++released_;
        changed_.notify_all();
        return true;
    }
    void releaseAll() {
        while (releaseWrite()) {
        }
    }
    void waitServed() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kLimit, [this] { return served_; })) {
            broken("the peer's handler did not return");
        }
        script_ = nullptr;
    }

private:
    static vorna::testing::TlsPeer::Options options() {
        vorna::testing::TlsPeer::Options options;
        options.identity = vorna::testing::TlsIdentity::fromFiles(TlsFixtures::get().otherHostCert,
                                                                  TlsFixtures::get().otherHostKey);
        return options;
    }

    void serve(vorna::testing::TlsConnection& connection) {
        const vorna::testing::LoopbackEnds ends = vorna::testing::findLoopbackEnds(port());
        vorna::testing::sendSmallWritesAtOnce(port());
        const Script* script = nullptr;
        {
            std::lock_guard lock(mutex_);
            script = script_;
        }
        bool writing = script != nullptr;
        while (writing) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return written_ < released_ || connection.stopping(); });
            if (connection.stopping()) break;
            const std::string_view piece = script->writes[written_++];
            lock.unlock();
            if (!piece.empty() && !connection.write(piece)) writing = false;
            if (written_ == script->writes.size()) break;
        }
        if (script != nullptr && script->end == End::kReset && ends.server >= 0) {
            const linger abortive{1, 0};
            setsockopt(ends.server, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        if (script != nullptr && script->end == End::kOpen) {
            char ignored[256];
            while (connection.read(ignored, sizeof ignored) > 0) {
            }
        }
        {
            std::lock_guard lock(mutex_);
            served_ = true;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const Script* script_ = nullptr;
    size_t released_ = 0;
    size_t written_ = 0;
    bool served_ = false;
    vorna::testing::TlsPeer peer_;  // last: its thread uses the members above
};

Peer& peer() {
    static Peer* const instance = [] {
        if (!TlsFixtures::get().ok) broken("the test certificates could not be made");
        return new Peer();
    }();
    return *instance;
}

// ---- the user ----------------------------------------------------------------------------------

struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    int opens = 0;
    int ends = 0;  // losses and resets
    bool lost = false;
    size_t arrivals = 0;           // units announced
    size_t arrivalsBeforeEnd = 0;  // of them, those announced before the end
    scdat_handle handle = nullptr;

    static void onEvent(void* context, uint32_t event, const schan_event_record* record) {
        auto* self = static_cast<Events*>(context);
        {
            std::lock_guard lock(self->mutex);
            if (record->handle != self->handle) broken("an event for another connection");
            if (event == SCHAN_EVENT_OPEN) ++self->opens;
            if (event == SCHAN_EVENT_RX_DATA) {
                if (self->ends != 0) broken("a unit announced after the connection's end");
                ++self->arrivals;
            }
            if (event == SCHAN_EVENT_LOST || event == SCHAN_EVENT_RESET) {
                ++self->ends;
                self->lost = event == SCHAN_EVENT_LOST;
                self->arrivalsBeforeEnd = self->arrivals;
            }
        }
        self->changed.notify_all();
    }
    template <typename Condition>
    bool waitFor(Condition condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kLimit, [&] { return condition(*this); });
    }
    template <typename Read>
    auto read(Read reader) {
        std::lock_guard lock(mutex);
        return reader(*this);
    }
};

// The user's fetches against the units expected. With more units than the queue holds, a unit
// that finds it full is refused and never announced (the connection stays): the units handed
// out must then be a part of those expected, in order; with fewer, all of them in turn.
class Reader {
public:
    Reader(scdat_handle handle, const std::vector<Unit>& expected)
        : handle_(handle), expected_(expected), someRefused_(expected.size() > SCDAT_QUEUE_DEPTH) {}

    // One fetch with `capacity`; the receive's result.
    int32_t fetch(uint32_t capacity) {
        std::vector<char> buffer(capacity + 1, '\x5A');
        uint32_t length = 0xFFFFFFFF, remaining = 0xFFFFFFFF, more = 0xFFFFFFFF;
        const int32_t rc =
            quil_mgmt_schan_receive(handle_, buffer.data(), capacity, &length, &remaining, &more);
        if (buffer[capacity] != '\x5A') broken("a receive wrote past the buffer's capacity");
        if (rc == QUIL_ERR_NOT_INIT) {
            gone_ = true;
            return rc;
        }
        if (gone_) broken("a receive answered after the connection was gone");
        if (rc == QUIL_ERR_POOL_EMPTY) {
            if (promised_) broken("a unit promised by `more` or `remaining` was not there");
            return rc;
        }
        if (rc == QUIL_ERR_FAILURE && partial_.empty()) {
            // HTTP text that does not fit is refused and dropped.
            match([&](const Unit& unit) { return unit.http && unit.bytes.size() + 1 > capacity; },
                  "an HTTP unit that fits was refused");
            finishUnit(false);
            return rc;
        }
        if (rc != 0) {
            std::fprintf(stderr, "scdat_receive_fuzz: receive answered %d\n", rc);
            broken("a receive failed while a unit waited");
        }
        if (length == 0 || length > capacity || more > 1) broken("a fetch's lengths are wrong");
        if (partial_.empty()) {
            total_ = static_cast<size_t>(length) + remaining;
        } else if (static_cast<size_t>(length) + remaining != total_ - partial_.size()) {
            broken("the pieces of a unit and what remains do not add up");
        }
        partial_.append(buffer.data(), length);
        if (remaining != 0) {
            promised_ = true;
            return rc;
        }
        const bool whole = partial_.size() == length;
        const bool ended = buffer[length] == '\0';
        match(
            [&](const Unit& unit) {
                return unit.bytes == partial_ && (!unit.http || (whole && ended));
            },
            "a unit differs from those the peer framed");
        finishUnit(more == 1);
        return rc;
    }

    size_t taken() const { return taken_; }
    bool gone() const { return gone_; }
    // Every unit expected was handed out, or, where some may have been refused, every unit
    // announced so far.
    bool allTaken(size_t announced) const {
        return next_ == expected_.size() || (someRefused_ && taken_ == announced);
    }
    void forget() { promised_ = false; }  // after the user's reset

private:
    // The unit handed out is the next expected one or, where some may have been refused, a
    // later one.
    template <typename Matches>
    void match(Matches matches, const char* what) {
        size_t at = next_;
        while (at < expected_.size() && !matches(expected_[at]) && someRefused_) ++at;
        if (at >= expected_.size() || !matches(expected_[at])) broken(what);
        next_ = at + 1;
    }
    void finishUnit(bool more) {
        ++taken_;
        partial_.clear();
        promised_ = more;
    }

    scdat_handle handle_;
    const std::vector<Unit>& expected_;
    const bool someRefused_;
    size_t next_ = 0;      // the expected unit after the last one handed out
    size_t taken_ = 0;     // units handed out whole (or dropped as too large)
    std::string partial_;  // the APDU handed out in part so far
    size_t total_ = 0;     // its length
    bool promised_ = false;
    bool gone_ = false;
};

int32_t terminated(void*, int32_t) {
    return 0;
}

void run(Peer& host, const Script& script) {
    CHECK_THAT(quil_rtos_init() == 0);
    CHECK_THAT(quil_rtos_open() == 0);
    CHECK_THAT(quil_sock_init() == 0);
    const std::vector<Unit> expected = expectedUnits(script.stream);
    CHECK_THAT(quil_mgmt_schan_init() == 0);
    CHECK_THAT(quil_mgmt_schan_register(&terminated, nullptr) == 0);

    host.begin(script);
    Events events;
    {
        std::lock_guard lock(events.mutex);
        CHECK_THAT(quil_mgmt_schan_client_open("localhost", "127.0.0.1", host.port(), kSessionId,
                                               kNoHash, nullptr, 0,
                                               TlsFixtures::get().ozvCertFile.c_str(),
                                               TlsFixtures::get().ozvKeyFile.c_str(), 1,
                                               &Events::onEvent, &events, &events.handle) == 0);
    }
    if (!events.waitFor([](Events& e) { return e.opens == 1 || e.ends != 0; })) {
        broken("the open was not reported");
    }
    if (events.read([](Events& e) { return e.opens; }) != 1) broken("the open failed");

    Reader reader(events.handle, expected);
    for (uint8_t step : script.steps) {
        if ((step & 3) == 3) {
            host.releaseWrite();
        } else {
            reader.fetch(capacityOf(step));
        }
    }
    host.releaseAll();

    bool reset = false;
    if (script.resetUnread || script.end == End::kOpen) {
        if (!script.resetUnread) {
            // Everything expected arrives on a connection that stays, unless it is lost.
            const auto drained = [&] {
                while (reader.fetch(SCNET_UNIT_SIZE) == 0) {
                }
                return reader.gone() ||
                       reader.allTaken(events.read([](Events& e) { return e.arrivals; }));
            };
            if (!vorna::testing::eventually(drained, kLimit)) broken("a unit did not arrive");
        }
        const int32_t rc = quil_mgmt_schan_reset(events.handle);
        CHECK_THAT(rc == 0 || rc == QUIL_ERR_NOT_INIT);
        reset = true;
        reader.forget();
    }
    if (!events.waitFor([](Events& e) { return e.ends != 0; })) {
        broken("the connection's end was not reported");
    }
    if (!reset) {
        // A loss leaves the units announced before it readable, in order, until they are read.
        // Once the last is read the block goes on the manager's thread: until then the
        // connection answers that nothing waits.
        const auto gone = [&] {
            while (reader.fetch(SCNET_UNIT_SIZE) == 0) {
            }
            return reader.gone();
        };
        if (!vorna::testing::eventually(gone, kLimit)) broken("a lost connection stayed");
        const size_t announced = events.read([](Events& e) { return e.arrivalsBeforeEnd; });
        if (reader.taken() != announced) broken("a unit announced before the loss was not read");
    }
    if (!vorna::testing::eventually([] { return scdat_detail::g_scdat.in_use == 0; }, kLimit)) {
        broken("the connection's block was not freed");
    }
    uint8_t byte = 0;
    uint32_t length = 0, remaining = 0, more = 0;
    if (quil_mgmt_schan_receive(events.handle, &byte, 1, &length, &remaining, &more) !=
        QUIL_ERR_NOT_INIT) {
        broken("a gone connection answered a receive");
    }
    if (reader.taken() > events.read([](Events& e) { return e.arrivals; })) {
        broken("more units were read than were announced");
    }

    quil_mgmt_schan_exit();
    if (events.read([](Events& e) { return e.ends; }) != 1) {
        broken("the connection's end was not reported exactly once");
    }
    if (!vorna::testing::waitUntilNoThreadNamed(QUIL_THREAD_NAME_SCDAT_HNDLR, kLimit)) {
        broken("the manager's thread outlived the module");
    }
    scnet_register_terminate_cback(nullptr, nullptr);
    quil_sock_exit();
    CHECK_THAT(quil_rtos_exit() == QUIL_OK);
    host.waitServed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Script script = readScript(data, size);
    if (script.writes.empty()) return 0;
    run(peer(), script);
    return 0;
}
