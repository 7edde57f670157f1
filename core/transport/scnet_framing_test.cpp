#include "core/transport/scnet_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/rtos.h"
#include "core/transport/tls_test_fixtures.h"
#include "testing/support/event_log_capture.h"

namespace {

using vorna::transport::testing::apduFrame;
using vorna::transport::testing::httpMessage;

// The peer's bytes, handed out `chunk` at a time; with `stall`, every other read finds
// nothing yet, as a TLS read that wants more does. No read goes past one of `cuts` (ascending
// offsets: where the peer's records end). The end of the bytes is a closed stream.
struct Peer {
    std::string bytes;
    size_t chunk = 1;
    bool stall = false;
    size_t offset = 0;
    bool stalled = false;
    std::vector<size_t> cuts = {};

    static int read(void* context, uint8_t* to, int length, scnet_rx_state) {
        auto* peer = static_cast<Peer*>(context);
        if (peer->stall && !peer->stalled) {
            peer->stalled = true;
            return 0;
        }
        peer->stalled = false;
        if (peer->offset >= peer->bytes.size()) return -1;
        size_t end = peer->bytes.size();
        for (size_t cut : peer->cuts) {
            if (cut > peer->offset) {
                end = std::min(end, cut);
                break;
            }
        }
        size_t n = std::min({static_cast<size_t>(length), peer->chunk, end - peer->offset});
        std::memcpy(to, peer->bytes.data() + peer->offset, n);
        peer->offset += n;
        return static_cast<int>(n);
    }
};

std::string unitText(scnet_data_buf* buffer) {
    const uint8_t* bytes = scnet_unit_bytes(buffer);
    size_t length = std::memcmp(bytes, "\0\0\0\0", 4) == 0
                        ? SCNET_FRAME_HEADER + scnet_apdu_length(buffer)
                        : strnlen(reinterpret_cast<const char*>(bytes), SCNET_UNIT_SIZE);
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

struct Outcome {
    std::vector<std::string> units;
    int32_t failure = 0;
};

class ScnetFramingSteps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quil_rtos_block_pool_create(&pool_, "framing", sizeof(scnet_data_buf), 4), 0);
    }
    void TearDown() override { EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_delete(pool_)); }

    // Steps until the bytes are used up between units or a step fails.
    Outcome receive(Peer peer) {
        Outcome out;
        scnet_framing framing{};
        for (;;) {
            bool between = framing.state == SCNET_RX_IDLE && !scnet_framing_has_carry(&framing);
            if (between && peer.offset == peer.bytes.size()) break;
            scnet_data_buf* completed = nullptr;
            int32_t rc = scnet_framing_step(&framing, pool_, &Peer::read, &peer, &completed);
            if (completed != nullptr) {
                out.units.push_back(unitText(completed));
                EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, completed));
            }
            if (rc != 0) {
                out.failure = rc;
                break;
            }
        }
        scnet_framing_reset(&framing, pool_);
        return out;
    }

    quil_rtos_block_pool pool_ = nullptr;
};

TEST_F(ScnetFramingSteps, CutsWholeUnitsWhateverTheReadSizes) {
    const std::vector<std::string> units = {
        apduFrame(1),
        apduFrame(4096),
        httpMessage(4103),
        httpMessage(60),
        httpMessage(61),  // read with the end of the one before
        // The length field late in a long header block: found however short the reads that
        // brought the header were.
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(3909, 'p') + "\r\nContent-Length: 0\r\n\r\n",
        apduFrame(12),
        httpMessage(300, "content-length:"),
        std::string("POST /x HTTP/1.1\r\nContent-Length:  0  \r\n\r\n"),
        // The length field first, then header lines up to near the unit's end.
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Pad: " + std::string(4000, 'p') + "\r\n\r\n",
        // An empty line before the length field: the one after the field ends the header.
        std::string("HTTP/1.1 200 OK\r\n\r\nContent-Length: 3\r\n\r\nabc"),
    };
    std::string stream;
    for (const std::string& unit : units) stream += unit;
    for (size_t chunk :
         {size_t{1}, size_t{3}, size_t{8}, size_t{200}, size_t{4104}, stream.size()}) {
        for (bool stall : {false, true}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << (stall ? ", stalling" : ""));
            Outcome out = receive({stream, chunk, stall});
            EXPECT_EQ(out.failure, 0);
            EXPECT_EQ(out.units, units);
        }
    }
}

// Two record ends at every pair of places of an exchange (the second in steps of 7): however
// the reads fall, the same units come out.
TEST_F(ScnetFramingSteps, CutsTheSameUnitsWhereverTheRecordsEnd) {
    const std::vector<std::string> units = {
        httpMessage(60),  apduFrame(12),
        httpMessage(61),  std::string("POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"),
        apduFrame(1),     httpMessage(199),
        httpMessage(200), httpMessage(201),
        apduFrame(3),
    };
    std::string stream;
    for (const std::string& unit : units) stream += unit;
    size_t wrong = 0;
    for (size_t first = 1; first < stream.size(); ++first) {
        for (size_t second = first + 1; second < stream.size(); second += 7) {
            Peer peer{stream, stream.size()};
            peer.cuts = {first, second};
            const Outcome out = receive(peer);
            if (out.failure == 0 && out.units == units) continue;
            // The first few cases suffice to tell what went wrong.
            if (++wrong <= 3) {
                ADD_FAILURE() << "records ending at " << first << " and " << second << ": "
                              << out.units.size() << " units, failure " << out.failure;
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
}

struct BadUnit {
    const char* name;
    std::string bytes;
    const char* logLine;
};

TEST_F(ScnetFramingSteps, ABadUnitFailsWithALogLine) {
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Length: ";
    const std::vector<BadUnit> cases = {
        {"twenty digits", http + "99999999999999999999\r\n\r\n",
         "\"Content-Length:\" was invalid: 2147483647."},
        {"just below 2^63", http + "9223372036854775800\r\n\r\n",
         "\"Content-Length:\" was invalid: 2147483647."},
        {"just below 2^32", http + "4294967290\r\n\r\n",
         "\"Content-Length:\" was invalid: 2147483647."},
        {"just below the cap", http + "2147483640\r\n\r\n",
         "\"Content-Length:\" was invalid: 2147483640."},
        {"one above the cap", http + "2147483648\r\n\r\n",
         "\"Content-Length:\" was invalid: 2147483647."},
        {"one byte too long", httpMessage(4104), "\"Content-Length:\" was invalid: 4063."},
        {"negative", http + "-4\r\n\r\n", "\"Content-Length:\" was negative: -4."},
        {"letters", http + "abc\r\n\r\n", "\"Content-Length:\" was not parseable."},
        {"digits then letters", http + "12abc\r\n\r\n" + std::string(12, 'x'),
         "\"Content-Length:\" was not parseable."},
        {"a plus sign", http + "+12\r\n\r\n" + std::string(12, 'x'),
         "\"Content-Length:\" was not parseable."},
        {"no value", http + "\r\n\r\n", "\"Content-Length:\" was not parseable."},
        {"no length field", "HTTP/1.1 200 OK\r\n" + std::string(4200, 'h'),
         "\"Content-Length:\" was not found."},
        {"empty frame", apduFrame(0), "Signalling frame length 0 is not 1 to 4096"},
        {"frame too long", apduFrame(4097), "Signalling frame length 4097 is not 1 to 4096"},
        {"frame length 2^32-1", std::string("\0\0\0\0\xff\xff\xff\xff", 8) + std::string(64, 'a'),
         "Signalling frame length 4294967295 is not 1 to 4096"},
        {"other start", "GET / HTTP/1.1\r\n\r\n", "Received unexpected start to message"},
    };
    for (const BadUnit& c : cases) {
        for (size_t chunk : {size_t{1}, c.bytes.size()}) {
            SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
            vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
            Outcome out = receive({c.bytes, chunk});
            EXPECT_EQ(out.failure, QUIL_ERR_FAILURE);
            EXPECT_TRUE(out.units.empty());
            EXPECT_EQ(log.closeAndFind(c.logLine).size(), 1u);
        }
    }
}

// A frame header is told in the log with its length before the length is judged, the
// acceptable and the refused alike.
TEST_F(ScnetFramingSteps, EveryFrameHeaderIsLoggedWithItsLength) {
    struct Case {
        uint32_t length;
        int32_t failure;
        const char* logged;
    } cases[] = {
        {12, 0, "(scnet_recv_pkt): This is SSIG -- length=12"},
        {0, QUIL_ERR_FAILURE, "(scnet_recv_pkt): This is SSIG -- length=0"},
        {4097, QUIL_ERR_FAILURE, "(scnet_recv_pkt): This is SSIG -- length=4097"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_SCNET);
        const std::string frame = apduFrame(c.length);
        EXPECT_EQ(receive({frame, frame.size()}).failure, c.failure);
        log.close();
        const auto line = log.find(c.logged);
        ASSERT_TRUE(line.has_value()) << log.allText();
        EXPECT_EQ(line->level, QUIL_EVENT_LEVEL_DEBUG);
    }
}

// The step whose read brings a unit's last byte hands the unit over: the caller waits for more
// bytes before the next step, and none may come.
TEST_F(ScnetFramingSteps, TheReadOfTheLastByteCompletesTheUnit) {
    for (const std::string& unit : {apduFrame(30), httpMessage(60), httpMessage(250)}) {
        for (size_t chunk : {size_t{1}, unit.size()}) {
            SCOPED_TRACE(testing::Message() << unit.substr(0, 4) << ", chunk " << chunk);
            Peer peer{unit, chunk};
            scnet_framing framing{};
            scnet_data_buf* completed = nullptr;
            while (completed == nullptr && peer.offset < unit.size()) {
                ASSERT_EQ(scnet_framing_step(&framing, pool_, &Peer::read, &peer, &completed), 0);
            }
            ASSERT_NE(completed, nullptr);
            EXPECT_EQ(unitText(completed), unit);
            EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, completed));
            scnet_framing_reset(&framing, pool_);
        }
    }
}

TEST_F(ScnetFramingSteps, AReadErrorFailsItsStep) {
    Peer peer{"", 1};  // the first read fails
    scnet_framing framing{};
    scnet_data_buf* completed = nullptr;
    EXPECT_EQ(scnet_framing_step(&framing, pool_, &Peer::read, &peer, &completed),
              QUIL_ERR_FAILURE);
    EXPECT_EQ(completed, nullptr);
    scnet_framing_reset(&framing, pool_);
}

TEST_F(ScnetFramingSteps, AClosedStreamEndsTheUnitUnderWay) {
    const std::string frame = apduFrame(100);
    for (size_t cut : {size_t{3}, size_t{8}, size_t{50}}) {
        SCOPED_TRACE(cut);
        Outcome out = receive({frame.substr(0, cut), 1});
        EXPECT_EQ(out.failure, QUIL_ERR_FAILURE);
        EXPECT_TRUE(out.units.empty());
    }
}

// A stream that failed with bytes still carried (a bad unit read together with the message
// before it) leaves none of them to the next connection's stream once the framing is reset.
TEST_F(ScnetFramingSteps, AResetLeavesNoCarriedBytesToTheNextStream) {
    const std::string message = httpMessage(60);
    Peer failing{message + "GET / HTTP/1.1\r\n\r\n", 4104};
    scnet_framing framing{};
    std::vector<std::string> units;
    int32_t rc = 0;
    while (rc == 0) {
        scnet_data_buf* completed = nullptr;
        rc = scnet_framing_step(&framing, pool_, &Peer::read, &failing, &completed);
        if (completed == nullptr) continue;
        units.push_back(unitText(completed));
        EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, completed));
    }
    EXPECT_EQ(rc, QUIL_ERR_FAILURE);
    EXPECT_EQ(units, std::vector<std::string>{message});
    ASSERT_TRUE(scnet_framing_has_carry(&framing));
    scnet_framing_reset(&framing, pool_);
    EXPECT_FALSE(scnet_framing_has_carry(&framing));

    const std::string frame = apduFrame(12);
    Peer next{frame, frame.size()};
    scnet_data_buf* completed = nullptr;
    while (completed == nullptr && next.offset < frame.size()) {
        ASSERT_EQ(scnet_framing_step(&framing, pool_, &Peer::read, &next, &completed), 0);
    }
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(unitText(completed), frame);
    EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, completed));
    scnet_framing_reset(&framing, pool_);
}

// Bytes read past an HTTP message wait in the framing until the next unit takes them; they
// may be a signalling frame with a session key, so no copy stays behind once they are taken
// or the framing is reset.
TEST_F(ScnetFramingSteps, CarriedBytesLeaveNoCopyBehind) {
    const std::string frame = apduFrame(12);
    const std::string stream = httpMessage(60) + frame;
    const auto carryIsBlank = [](const scnet_framing& framing) {
        return std::all_of(std::begin(framing.carry), std::end(framing.carry),
                           [](uint8_t b) { return b == 0; });
    };
    for (bool resetEarly : {false, true}) {
        SCOPED_TRACE(resetEarly ? "reset with bytes carried" : "bytes taken by the next unit");
        Peer peer{stream, stream.size()};
        scnet_framing framing{};
        std::vector<std::string> units;
        while (units.size() < (resetEarly ? 1u : 2u)) {
            scnet_data_buf* completed = nullptr;
            ASSERT_EQ(scnet_framing_step(&framing, pool_, &Peer::read, &peer, &completed), 0);
            if (completed == nullptr) continue;
            units.push_back(unitText(completed));
            EXPECT_EQ(QUIL_OK, quil_rtos_block_pool_put(pool_, completed));
        }
        EXPECT_EQ(units.back(), resetEarly ? httpMessage(60) : frame);
        EXPECT_EQ(scnet_framing_has_carry(&framing), resetEarly);
        if (resetEarly) scnet_framing_reset(&framing, pool_);
        EXPECT_TRUE(carryIsBlank(framing));
        scnet_framing_reset(&framing, pool_);
    }
}

}  // namespace
