#include "core/runtime/sar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "testing/support/event_log_capture.h"

using vorna::testing::EventLogCapture;

namespace {

constexpr uint8_t kUserHeader[4] = {0xA1, 0xA2, 0xA3, 0xA4};
constexpr uint32_t kUserHeaderLength = sizeof kUserHeader;

// Flat buffers that know their bounds: every pointer SAR asks for and every copy it makes is
// checked against the buffer it belongs to.
class Buffers {
public:
    void* make(std::vector<uint8_t> bytes) {
        auto owned = std::make_unique<std::vector<uint8_t>>(std::move(bytes));
        void* handle = owned.get();
        live_[handle] = std::move(owned);
        return handle;
    }
    std::vector<uint8_t>& bytes(void* handle) { return *live_.at(handle); }
    bool isLive(void* handle) const { return live_.count(handle) != 0; }
    size_t liveCount() const { return live_.size(); }
    void free(void* handle) {
        EXPECT_TRUE(isLive(handle)) << "released twice or never handed over";
        live_.erase(handle);
        ++freed;
    }
    uint8_t* pointer(void* handle, uint32_t offset) {
        auto& b = bytes(handle);
        EXPECT_LE(offset, b.size()) << "pointer past the end of a buffer";
        return b.data() + offset;
    }
    // True when [p, p + length) lies within one live buffer.
    bool covers(const uint8_t* p, uint32_t length) const {
        for (const auto& [handle, b] : live_) {
            if (p >= b->data() && p + length <= b->data() + b->size()) return true;
        }
        return false;
    }
    int freed = 0;

private:
    std::map<void*, std::unique_ptr<std::vector<uint8_t>>> live_;
};

struct Sent {
    void* buffer;
    uint32_t length;
};

class SarTest : public ::testing::Test {
protected:
    void SetUp() override {
        callbacks_.buffer_get = [](void** buffer, uint32_t size, void* context) -> int32_t {
            auto* self = static_cast<SarTest*>(context);
            if (self->buffersLeft_ == 0)
                return self->okWithoutBuffer_ ? QUIL_OK : QUIL_ERR_NO_BUFFER;
            --self->buffersLeft_;
            *buffer = self->outgoing_.make(std::vector<uint8_t>(size, 0xEE));
            return QUIL_OK;
        };
        callbacks_.segment_out = [](void* buffer, uint32_t length, void* context) {
            static_cast<SarTest*>(context)->sent_.push_back({buffer, length});
        };
        callbacks_.receive_free = [](void* buffer, void* context) {
            static_cast<SarTest*>(context)->incoming_.free(buffer);
        };
        callbacks_.write_pointer = [](void* buffer, uint32_t offset, uint8_t** pointer,
                                      void* context) {
            *pointer = static_cast<SarTest*>(context)->outgoing_.pointer(buffer, offset);
        };
        callbacks_.read_pointer = [](void* buffer, uint32_t offset, const uint8_t** pointer,
                                     void* context) {
            *pointer = static_cast<SarTest*>(context)->incoming_.pointer(buffer, offset);
        };
        callbacks_.transmit_copy = [](uint8_t* dest, const uint8_t* source, uint32_t length,
                                      void* context) {
            ASSERT_TRUE(static_cast<SarTest*>(context)->outgoing_.covers(dest, length));
            std::memcpy(dest, source, length);
        };
        callbacks_.receive_copy = [](uint8_t* dest, const uint8_t* source, uint32_t length,
                                     void* context) {
            ASSERT_TRUE(static_cast<SarTest*>(context)->incoming_.covers(source, length))
                << "read out of bounds";
            std::memcpy(dest, source, length);
        };
        callbacks_.buffer_get_context = callbacks_.segment_out_context =
            callbacks_.receive_free_context = callbacks_.write_pointer_context =
                callbacks_.read_pointer_context = callbacks_.transmit_copy_context =
                    callbacks_.receive_copy_context = this;
        ASSERT_EQ(quil_sar_block_create(&block_), QUIL_OK);
        ASSERT_EQ(quil_sar_open(&sar_, block_, &callbacks_), QUIL_OK);
    }

    void TearDown() override {
        if (sar_ != nullptr) {
            EXPECT_EQ(quil_sar_close(&sar_), QUIL_OK);
        }
        EXPECT_EQ(incoming_.liveCount(), 0u) << "received segments leaked";
        quil_sar_block_delete(&block_);
    }

    static std::vector<uint8_t> pattern(size_t length, uint8_t seed = 0) {
        std::vector<uint8_t> bytes(length);
        std::iota(bytes.begin(), bytes.end(), seed);
        return bytes;
    }

    std::vector<Sent> segment(const std::vector<uint8_t>& apdu, uint32_t mtu,
                              int32_t expected = QUIL_OK) {
        sent_.clear();
        uint32_t bytesSent = 12345;
        EXPECT_EQ(quil_sar_segment(sar_, apdu.data(), static_cast<uint32_t>(apdu.size()), mtu,
                                   kUserHeader, kUserHeaderLength, &bytesSent),
                  expected);
        lastBytesSent_ = bytesSent;
        return sent_;
    }

    // Builds a received segment by hand.
    static std::vector<uint8_t> makeSegment(uint8_t type, uint32_t total, uint32_t payload,
                                            std::vector<uint8_t> body = {}) {
        if (body.empty()) body.assign(payload, 0x42);
        std::vector<uint8_t> bytes(kUserHeaderLength + 8 + body.size());
        std::memcpy(bytes.data(), kUserHeader, kUserHeaderLength);
        const uint8_t header[8] = {uint8_t(total >> 24),
                                   uint8_t(total >> 16),
                                   uint8_t(total >> 8),
                                   uint8_t(total),
                                   uint8_t(payload >> 8),
                                   uint8_t(payload),
                                   type,
                                   0};
        std::memcpy(bytes.data() + kUserHeaderLength, header, sizeof header);
        std::copy(body.begin(), body.end(), bytes.begin() + kUserHeaderLength + 8);
        return bytes;
    }

    struct Received {
        int32_t result;
        uint8_t ready;
        uint32_t length;
    };

    Received receive(std::vector<uint8_t> bytes, uint32_t userHeaderLength = kUserHeaderLength) {
        const auto length = static_cast<uint32_t>(bytes.size());
        void* buffer = incoming_.make(std::move(bytes));
        Received r{0, 9, 9};
        r.result = quil_sar_reassemble(sar_, buffer, length, userHeaderLength, &r.ready, &r.length);
        return r;
    }

    // Hands every sent segment over to the receiving side.
    Received receiveAll(const std::vector<Sent>& segments) {
        Received last{};
        for (const auto& s : segments) {
            last = receive(outgoing_.bytes(s.buffer));
            EXPECT_EQ(last.result, QUIL_OK);
        }
        return last;
    }

    std::vector<uint8_t> retrieveAll(uint32_t capacity) {
        std::vector<uint8_t> out;
        std::vector<uint8_t> chunk(capacity);
        uint32_t left = 0;
        do {
            uint32_t copied = 0;
            EXPECT_EQ(
                quil_sar_retrieve(sar_, chunk.data(), capacity, kUserHeaderLength, &copied, &left),
                QUIL_OK);
            out.insert(out.end(), chunk.begin(), chunk.begin() + copied);
            if (copied == 0 && left != 0) ADD_FAILURE() << "no progress";
        } while (left != 0 && !HasFailure());
        return out;
    }

    quil_sar_callbacks callbacks_{};
    quil_sar_block block_ = nullptr;
    quil_sar_instance sar_ = nullptr;
    Buffers outgoing_;
    Buffers incoming_;
    std::vector<Sent> sent_;
    uint32_t buffersLeft_ = UINT32_MAX;
    bool okWithoutBuffer_ = false;  // once none is left, succeed without giving one
    uint32_t lastBytesSent_ = 0;
};

TEST_F(SarTest, Mtu100GivesSegmentsOf88And88And24) {
    const auto apdu = pattern(200);
    const auto segments = segment(apdu, 100);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(lastBytesSent_, 200u);
    const uint32_t lengths[] = {100, 100, 36};
    const uint8_t types[] = {QUIL_SAR_SEG_FIRST, QUIL_SAR_SEG_MIDDLE, QUIL_SAR_SEG_LAST};
    for (size_t i = 0; i < 3; ++i) {
        const auto& b = outgoing_.bytes(segments[i].buffer);
        EXPECT_EQ(segments[i].length, lengths[i]);
        EXPECT_EQ(b.size(), lengths[i]);
        EXPECT_TRUE(std::equal(kUserHeader, kUserHeader + 4, b.begin()));
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 4, b.begin() + 12),
                  (std::vector<uint8_t>{0, 0, 0, 200, 0, uint8_t(lengths[i] - 12), types[i], 0}));
        EXPECT_TRUE(std::equal(b.begin() + 12, b.end(), apdu.begin() + 88 * i));
    }

    const auto done = receiveAll(segments);
    EXPECT_EQ(done.ready, 1);
    EXPECT_EQ(done.length, 200u);
    EXPECT_EQ(retrieveAll(1000), apdu);
    EXPECT_EQ(quil_sar_apdu_check(sar_), 0);
    EXPECT_EQ(incoming_.freed, 3);
}

TEST_F(SarTest, SmallApdusGoOutAsOneSegment) {
    for (const size_t length : {88u, 1u, 0u}) {
        SCOPED_TRACE(length);
        const auto apdu = pattern(length);
        const auto segments = segment(apdu, 100);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].length, 12 + length);
        EXPECT_EQ(outgoing_.bytes(segments[0].buffer)[10], QUIL_SAR_SEG_ONLY);
        const auto done = receiveAll(segments);
        EXPECT_EQ(done.ready, 1);
        EXPECT_EQ(done.length, length);
        uint8_t out[100];
        uint32_t copied = 9, left = 9;
        EXPECT_EQ(quil_sar_retrieve(sar_, out, sizeof out, kUserHeaderLength, &copied, &left),
                  QUIL_OK);
        EXPECT_EQ(copied, length);
        EXPECT_EQ(left, 0u);
    }
}

TEST_F(SarTest, SegmentRefusesBadArguments) {
    const auto apdu = pattern(20);
    segment(apdu, 12, QUIL_ERR_INVALID_ARG);  // needs at least 13 bytes
    EXPECT_EQ(lastBytesSent_, 0u);
    EXPECT_TRUE(sent_.empty());
    segment(apdu, 13);
    EXPECT_EQ(sent_.size(), 20u);

    uint32_t bytesSent = 7;
    EXPECT_EQ(quil_sar_segment(sar_, nullptr, 10, 100, kUserHeader, kUserHeaderLength, &bytesSent),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(bytesSent, 0u);
    EXPECT_EQ(quil_sar_segment(sar_, apdu.data(), 10, 100, nullptr, kUserHeaderLength, &bytesSent),
              QUIL_ERR_NULL_PTR);
}

TEST_F(SarTest, LogsRefusalsAndDrops) {
    EventLogCapture log(EventLogCapture::FilterMode{3});
    segment(pattern(20), 12, QUIL_ERR_INVALID_ARG);
    receive(makeSegment(QUIL_SAR_SEG_MIDDLE, 200, 88));
    const auto lines = log.closeAndFind();
    const auto has = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("quil_sar_segment: MTU size must be larger than or equal to 13 bytes"));
    EXPECT_TRUE(has("state_pending_processing: Dropped out-order_segment. [line = "));
}

// Each refusal logs its line once in category SAR, with its level and result code.
TEST_F(SarTest, RefusalsLogTheirLevelAndCode) {
    const auto apdu = pattern(20);
    uint32_t sent = 0;
    uint32_t copied = 0, left = 0;
    uint8_t out[8];
    struct Case {
        const char* what;
        std::function<void()> call;
        int32_t level;
        int32_t code;
        std::string prefix;
    };
    const Case cases[] = {
        {"no APDU",
         [&] {
             EXPECT_EQ(
                 quil_sar_segment(sar_, nullptr, 10, 100, kUserHeader, kUserHeaderLength, &sent),
                 QUIL_ERR_NULL_PTR);
         },
         QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NULL_PTR, "quil_sar_segment: apdu_buf == NULL"},
        {"no user header",
         [&] {
             EXPECT_EQ(
                 quil_sar_segment(sar_, apdu.data(), 10, 100, nullptr, kUserHeaderLength, &sent),
                 QUIL_ERR_NULL_PTR);
         },
         QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NULL_PTR, "quil_sar_segment: user_header_buf == NULL"},
        {"MTU too small", [&] { segment(apdu, 12, QUIL_ERR_INVALID_ARG); }, QUIL_EVENT_LEVEL_INFO,
         QUIL_ERR_INVALID_ARG,
         "quil_sar_segment: MTU size must be larger than or equal to 13 bytes"},
        {"no destination",
         [&] {
             EXPECT_EQ(
                 quil_sar_retrieve(sar_, nullptr, sizeof out, kUserHeaderLength, &copied, &left),
                 QUIL_ERR_NULL_PTR);
         },
         QUIL_EVENT_LEVEL_INFO, QUIL_ERR_NULL_PTR, "quil_sar_retrieve: user_buf == NULL"},
        {"middle while pending",
         [&] {
             EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_MIDDLE, 200, 88)).result, QUIL_ERR_FAILURE);
         },
         QUIL_EVENT_LEVEL_INFO, QUIL_ERR_FAILURE,
         "state_pending_processing: Dropped out-order_segment. [line = "},
        {"first while assembling",
         [&] {
             EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 200, 88)).result, QUIL_OK);
             EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 200, 88)).result, QUIL_ERR_FAILURE);
         },
         QUIL_EVENT_LEVEL_DEBUG, QUIL_ERR_FAILURE,
         "state_assemble_processing: Dropped out-order_segment. [line "},
    };
    for (const Case& c : cases) {
        EventLogCapture log(QUIL_EVENT_CAT_SAR);
        c.call();
        const auto found = log.closeAndFind(c.prefix);
        ASSERT_EQ(found.size(), 1u) << c.what << "\n" << log.allText();
        EXPECT_EQ(found[0].rfind(c.prefix, 0), 0u) << c.what;
        for (const auto& line : log.lines()) {
            if (line.text != found[0]) continue;
            EXPECT_EQ(line.level, c.level) << c.what;
            EXPECT_EQ(line.code, c.code) << c.what;
        }
    }
}

TEST_F(SarTest, SegmentationStopsWhenNoBufferIsLeft) {
    buffersLeft_ = 1;
    EXPECT_EQ(segment(pattern(200), 100).size(), 1u);
    EXPECT_EQ(lastBytesSent_, 88u);
}

// A buffer call that succeeds without giving a buffer stops the segmentation as a refusal
// does: nothing is written through the missing buffer.
TEST_F(SarTest, SegmentationStopsWhenABufferCallGivesNoBuffer) {
    buffersLeft_ = 1;
    okWithoutBuffer_ = true;
    EXPECT_EQ(segment(pattern(200), 100).size(), 1u);
    EXPECT_EQ(lastBytesSent_, 88u);
}

// Missing answers and handles are refused without touching the instance.
TEST_F(SarTest, MissingAnswersAndHandlesAreRefused) {
    const auto apdu = pattern(20);
    EXPECT_EQ(quil_sar_segment(sar_, apdu.data(), 20, 100, kUserHeader, kUserHeaderLength, nullptr),
              QUIL_ERR_NULL_PTR);
    EXPECT_TRUE(sent_.empty());

    receiveAll(segment(apdu, 100));
    std::vector<uint8_t> out(32);
    uint32_t copied = 7, left = 7;
    EXPECT_EQ(quil_sar_retrieve(sar_, out.data(), 32, kUserHeaderLength, nullptr, &left),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_sar_retrieve(sar_, out.data(), 32, kUserHeaderLength, &copied, nullptr),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_sar_apdu_check(sar_), 1) << "the waiting APDU is still there";
    EXPECT_EQ(retrieveAll(32), apdu);

    EXPECT_EQ(quil_sar_close(nullptr), QUIL_ERR_NOT_INIT);
    quil_sar_block_delete(nullptr);
    quil_sar_block none = nullptr;
    quil_sar_block_delete(&none);
    EXPECT_EQ(none, nullptr);
}

TEST_F(SarTest, PayloadNeverExceedsTheSixteenBitField) {
    const auto apdu = pattern(70000);
    const auto segments = segment(apdu, 200000);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].length, 12u + 65535u);
    receiveAll(segments);
    EXPECT_EQ(retrieveAll(4096), apdu);
}

TEST_F(SarTest, RetrievesInPiecesWhenTheDestinationIsSmall) {
    const auto apdu = pattern(200);
    receiveAll(segment(apdu, 100));
    std::vector<uint8_t> out(150);
    uint32_t copied = 0, left = 0;
    ASSERT_EQ(quil_sar_retrieve(sar_, out.data(), 150, kUserHeaderLength, &copied, &left), QUIL_OK);
    EXPECT_EQ(copied, 150u);
    EXPECT_EQ(left, 50u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), apdu.begin()));
    EXPECT_EQ(quil_sar_apdu_check(sar_), 1);
    ASSERT_EQ(quil_sar_retrieve(sar_, out.data(), 150, kUserHeaderLength, &copied, &left), QUIL_OK);
    EXPECT_EQ(copied, 50u);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 50, apdu.begin() + 150));
    EXPECT_EQ(quil_sar_apdu_check(sar_), 0);
}

TEST_F(SarTest, RetrieveWithNothingCompleteIsEmpty) {
    uint8_t out[10];
    uint32_t copied = 5, left = 5;
    EXPECT_EQ(quil_sar_retrieve(sar_, out, sizeof out, kUserHeaderLength, &copied, &left),
              QUIL_ERR_POOL_EMPTY);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(quil_sar_retrieve(sar_, nullptr, sizeof out, kUserHeaderLength, &copied, &left),
              QUIL_ERR_NULL_PTR);
    EXPECT_EQ(quil_sar_apdu_flush(sar_), QUIL_ERR_POOL_EMPTY);
}

// A call without its segment or a place for the outcome is refused before anything is read:
// the outcome is left as it was and the instance is still waiting for its first segment.
TEST_F(SarTest, ReassembleRefusesMissingPointersAndLeavesTheSegmentToTheCaller) {
    auto bytes = makeSegment(QUIL_SAR_SEG_ONLY, 20, 20);
    const auto length = static_cast<uint32_t>(bytes.size());
    uint8_t ready = 9;
    uint32_t apduLength = 9;
    struct Case {
        const char* what;
        void* segment;
        uint8_t* ready;
        uint32_t* length;
    };
    const Case cases[] = {
        {"no segment", nullptr, &ready, &apduLength},
        {"no ready flag", bytes.data(), nullptr, &apduLength},
        {"no length", bytes.data(), &ready, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            quil_sar_reassemble(sar_, c.segment, length, kUserHeaderLength, c.ready, c.length),
            QUIL_ERR_NULL_PTR)
            << c.what;
        EXPECT_EQ(ready, 9u) << c.what;
        EXPECT_EQ(apduLength, 9u) << c.what;
    }
    EXPECT_EQ(quil_sar_apdu_check(sar_), 0);
    const Received r = receive(bytes);
    EXPECT_EQ(r.result, QUIL_OK);
    EXPECT_EQ(r.ready, 1u);
    EXPECT_EQ(r.length, 20u);
    EXPECT_EQ(retrieveAll(64), std::vector<uint8_t>(20, 0x42));
}

TEST_F(SarTest, OutOfOrderSegmentsAreDropped) {
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_MIDDLE, 200, 88)).result, QUIL_ERR_FAILURE);
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_LAST, 200, 24)).result, QUIL_ERR_FAILURE);
    EXPECT_EQ(incoming_.freed, 2);

    // A first segment after a first one drops both; the next APDU starts cleanly.
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 200, 88)).result, QUIL_OK);
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 200, 88)).result, QUIL_ERR_FAILURE);
    EXPECT_EQ(incoming_.freed, 4);
    const auto apdu = pattern(200, 7);
    EXPECT_EQ(receiveAll(segment(apdu, 100)).ready, 1);
    EXPECT_EQ(retrieveAll(64), apdu);
}

// Before the first segment and between segments alike: the state stays as it was. Nothing of
// such a segment is read past its headers, so a payload length it cannot hold changes nothing.
TEST_F(SarTest, UnknownSegmentTypesAreReleasedAndIgnored) {
    const auto apdu = pattern(200);
    const auto segments = segment(apdu, 100);
    int freed = 0;
    const auto ignored = [&](uint8_t type) {
        SCOPED_TRACE(static_cast<int>(type));
        auto bare = makeSegment(type, 200, 10);
        bare.resize(kUserHeaderLength + 8);  // announces 10 payload bytes, holds none
        for (auto& bytes : {makeSegment(type, 200, 10), bare}) {
            const auto unknown = receive(bytes);
            EXPECT_EQ(unknown.result, QUIL_OK);
            EXPECT_EQ(unknown.ready, 0);
            EXPECT_EQ(incoming_.freed, ++freed);
        }
    };
    for (const uint8_t type : {0, 5, 255}) ignored(type);
    EXPECT_EQ(receive(outgoing_.bytes(segments[0].buffer)).result, QUIL_OK);
    for (const uint8_t type : {0, 7}) ignored(type);
    EXPECT_EQ(receive(outgoing_.bytes(segments[1].buffer)).result, QUIL_OK);
    EXPECT_EQ(receive(outgoing_.bytes(segments[2].buffer)).ready, 1);
    EXPECT_EQ(retrieveAll(200), apdu);
}

// Lengths from the peer are checked against the buffer and the announced total.
TEST_F(SarTest, InconsistentSegmentsAreDroppedWithThePartialApdu) {
    auto shortBuffer = makeSegment(QUIL_SAR_SEG_ONLY, 50, 50);
    shortBuffer.resize(40);  // the header claims 50 payload bytes, 28 arrived
    auto oneByteShort = makeSegment(QUIL_SAR_SEG_ONLY, 50, 50);
    oneByteShort.pop_back();
    // A middle segment behind a user header 4 bytes longer than its first segment's.
    auto longerHeader = makeSegment(QUIL_SAR_SEG_MIDDLE, 100, 10);
    longerHeader.insert(longerHeader.begin(), kUserHeader, kUserHeader + 4);
    const struct {
        const char* what;
        std::vector<std::vector<uint8_t>> segments;
        uint32_t lastHeaderLength = kUserHeaderLength;  // of the last segment received
    } cases[] = {
        {"shorter than the headers", {std::vector<uint8_t>(kUserHeader, kUserHeader + 4)}},
        {"payload past the buffer", {shortBuffer}},
        {"payload one byte past the buffer", {oneByteShort}},
        {"middle segment behind another user header length",
         {makeSegment(QUIL_SAR_SEG_FIRST, 100, 50), longerHeader},
         kUserHeaderLength + 4},
        {"only segment with another total", {makeSegment(QUIL_SAR_SEG_ONLY, 51, 50)}},
        {"first segment holding the whole total", {makeSegment(QUIL_SAR_SEG_FIRST, 50, 50)}},
        {"last segment past the total",
         {makeSegment(QUIL_SAR_SEG_FIRST, 100, 88), makeSegment(QUIL_SAR_SEG_LAST, 100, 20)}},
        {"last segment short of the total",
         {makeSegment(QUIL_SAR_SEG_FIRST, 100, 88), makeSegment(QUIL_SAR_SEG_LAST, 100, 8)}},
        {"middle segment reaching the total",
         {makeSegment(QUIL_SAR_SEG_FIRST, 100, 50), makeSegment(QUIL_SAR_SEG_MIDDLE, 100, 50)}},
        {"middle segment of another APDU",
         {makeSegment(QUIL_SAR_SEG_FIRST, 100, 50), makeSegment(QUIL_SAR_SEG_MIDDLE, 300, 10)}},
        {"wrapping lengths",
         {makeSegment(QUIL_SAR_SEG_FIRST, 0xFFFFFFFF, 0xFFFF),
          makeSegment(QUIL_SAR_SEG_LAST, 0xFFFFFFFF, 0xFFFF)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int freedBefore = incoming_.freed;
        Received r{};
        for (size_t i = 0; i < c.segments.size(); ++i) {
            r = receive(c.segments[i],
                        i + 1 == c.segments.size() ? c.lastHeaderLength : kUserHeaderLength);
        }
        EXPECT_EQ(r.result, QUIL_ERR_FAILURE);
        EXPECT_EQ(r.ready, 0);
        EXPECT_EQ(incoming_.freed - freedBefore, static_cast<int>(c.segments.size()));
        EXPECT_EQ(quil_sar_apdu_check(sar_), 0);
        EXPECT_EQ(incoming_.liveCount(), 0u);
    }
    // The instance is back to waiting for a first segment.
    const auto apdu = pattern(300, 3);
    EXPECT_EQ(receiveAll(segment(apdu, 100)).length, 300u);
    EXPECT_EQ(retrieveAll(300), apdu);
}

TEST_F(SarTest, HeldSegmentsAreBounded) {
    // An APDU that needs more segments than a block set may hold can never complete.
    EXPECT_EQ(receiveAll(segment(pattern(QUIL_SAR_MAX_SEGMENTS * 88), 100)).length,
              QUIL_SAR_MAX_SEGMENTS * 88);
    retrieveAll(1000);

    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 0xFFFFFFFF, 1)).result, QUIL_OK);
    for (uint32_t i = 1; i < QUIL_SAR_MAX_SEGMENTS; ++i) {
        ASSERT_EQ(receive(makeSegment(QUIL_SAR_SEG_MIDDLE, 0xFFFFFFFF, 1)).result, QUIL_OK);
    }
    EXPECT_EQ(incoming_.liveCount(), QUIL_SAR_MAX_SEGMENTS);
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_MIDDLE, 0xFFFFFFFF, 1)).result, QUIL_ERR_FAILURE);
    EXPECT_EQ(incoming_.liveCount(), 0u);  // the partial APDU went with it

    const auto apdu = pattern(200);
    EXPECT_EQ(receiveAll(segment(apdu, 100)).ready, 1);
    EXPECT_EQ(retrieveAll(200), apdu);
}

// A complete APDU waiting to be read may hold every segment the block set allows: a new
// APDU is then refused from its first segment, and the waiting one stays whole.
TEST_F(SarTest, NewApdusAreRefusedWhileAWaitingOneHoldsEverySegment) {
    const auto waiting = pattern(QUIL_SAR_MAX_SEGMENTS * 88, 7);
    EXPECT_EQ(receiveAll(segment(waiting, 100)).ready, 1);
    ASSERT_EQ(incoming_.liveCount(), QUIL_SAR_MAX_SEGMENTS);
    for (const uint8_t type : {QUIL_SAR_SEG_ONLY, QUIL_SAR_SEG_FIRST}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto refused = receive(makeSegment(type, 100, type == QUIL_SAR_SEG_ONLY ? 100 : 10));
        EXPECT_EQ(refused.result, QUIL_ERR_FAILURE);
        EXPECT_EQ(refused.ready, 0);
        EXPECT_EQ(incoming_.liveCount(), QUIL_SAR_MAX_SEGMENTS);  // freed at once
    }
    EXPECT_EQ(retrieveAll(5000), waiting);

    // The refused first segment started nothing: the next APDU comes through whole.
    const auto apdu = pattern(200);
    EXPECT_EQ(receiveAll(segment(apdu, 100)).ready, 1);
    EXPECT_EQ(retrieveAll(200), apdu);
}

TEST_F(SarTest, WaitingApdusAreBounded) {
    for (uint32_t i = 0; i < QUIL_SAR_MAX_APDUS; ++i) {
        ASSERT_EQ(receive(makeSegment(QUIL_SAR_SEG_ONLY, 1, 1)).ready, 1);
    }
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_ONLY, 1, 1)).result, QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sar_apdu_flush(sar_), QUIL_OK);
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_ONLY, 1, 1)).ready, 1);
}

TEST_F(SarTest, FlushesReleaseEverything) {
    receiveAll(segment(pattern(200), 100));
    receiveAll(segment(pattern(50), 100));
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 100, 88)).result, QUIL_OK);

    EXPECT_EQ(quil_sar_apdu_flush(sar_), QUIL_OK);  // the 200-byte APDU
    uint8_t out[64];
    uint32_t copied = 0, left = 0;
    EXPECT_EQ(quil_sar_retrieve(sar_, out, sizeof out, kUserHeaderLength, &copied, &left), QUIL_OK);
    EXPECT_EQ(copied, 50u);

    // An only segment while assembling is dropped with the partial APDU.
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_ONLY, 10, 10)).result, QUIL_ERR_FAILURE);
    EXPECT_EQ(quil_sar_apdu_check(sar_), 0);
    EXPECT_EQ(incoming_.liveCount(), 0u);

    receiveAll(segment(pattern(40), 100));
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 100, 88)).result, QUIL_OK);
    EXPECT_EQ(quil_sar_all_flush(sar_), QUIL_OK);
    EXPECT_EQ(quil_sar_apdu_check(sar_), 0);
    EXPECT_EQ(incoming_.liveCount(), 0u);
    // Pending again: a last segment is out of order.
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_LAST, 100, 12)).result, QUIL_ERR_FAILURE);
}

TEST_F(SarTest, CloseReleasesHeldSegmentsAndClearsTheHandle) {
    receiveAll(segment(pattern(200), 100));
    EXPECT_EQ(receive(makeSegment(QUIL_SAR_SEG_FIRST, 100, 88)).result, QUIL_OK);
    EXPECT_EQ(quil_sar_close(&sar_), QUIL_OK);
    EXPECT_EQ(sar_, nullptr);
    EXPECT_EQ(incoming_.liveCount(), 0u);
    EXPECT_EQ(quil_sar_close(&sar_), QUIL_ERR_NOT_INIT);
}

// A block set holds a bounded number of open instances; closing one gives its place back.
TEST_F(SarTest, ClosedInstancesGiveTheirPlaceBack) {
    for (uint32_t i = 0; i < 2 * QUIL_SAR_MAX_INSTANCES; ++i) {
        quil_sar_instance other = nullptr;
        ASSERT_EQ(quil_sar_open(&other, block_, &callbacks_), QUIL_OK) << i;
        ASSERT_EQ(quil_sar_close(&other), QUIL_OK);
    }
}

TEST_F(SarTest, RetrieveRefusesAnotherUserHeaderLength) {
    receiveAll(segment(pattern(20), 100));
    uint8_t out[64];
    uint32_t copied = 0, left = 0;
    EXPECT_EQ(quil_sar_retrieve(sar_, out, sizeof out, kUserHeaderLength + 4, &copied, &left),
              QUIL_ERR_INVALID_ARG);
    EXPECT_EQ(quil_sar_retrieve(sar_, out, sizeof out, kUserHeaderLength, &copied, &left), QUIL_OK);
    EXPECT_EQ(copied, 20u);
}

TEST_F(SarTest, RandomApdusSurviveTheRoundTrip) {
    std::mt19937 random(105);
    for (int round = 0; round < 200; ++round) {
        const uint32_t mtu = 13 + random() % 300;
        // At most as many segments as an instance may hold.
        const uint32_t longest = std::min<uint32_t>(3000, QUIL_SAR_MAX_SEGMENTS * (mtu - 12));
        const auto apdu = pattern(random() % (longest + 1), static_cast<uint8_t>(round));
        const auto segments = segment(apdu, mtu);
        ASSERT_EQ(receiveAll(segments).length, apdu.size());
        ASSERT_EQ(retrieveAll(1 + random() % 700), apdu) << "mtu " << mtu;
    }
    EXPECT_EQ(incoming_.liveCount(), 0u);
}

}  // namespace
