#include "core/transport/sig_apdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/event_log.h"
#include "testing/support/bytes.h"
#include "testing/support/event_log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using vorna::testing::fromHex;

TEST(SigApdu, WritersAreByteExact) {
    uint8_t buffer[32];
    uint32_t length = 0;
    mgmt_ssig_apdu_set_ack(buffer, &length);
    EXPECT_EQ(Bytes(buffer, buffer + length), fromHex("73 73 69 67 00 00 00 04 00 00 00 03 "));
    mgmt_ssig_apdu_set_bye(1030, buffer, &length);
    EXPECT_EQ(Bytes(buffer, buffer + length),
              fromHex("73 73 69 67 00 00 00 04 00 00 00 04 62 79 65 63 00 00 00 04 00 00 04 06 "));
    const std::pair<void (*)(uint8_t*, uint32_t*), uint8_t> bare[] = {
        {mgmt_ssig_apdu_set_bye_ok, 5}, {mgmt_ssig_apdu_set_ping, 6}, {mgmt_ssig_apdu_set_pong, 7}};
    for (const auto& [writer, type] : bare) {
        writer(buffer, &length);
        ASSERT_EQ(length, 12u);
        EXPECT_EQ(buffer[11], type);
        uint32_t read = 99;
        ASSERT_EQ(mgmt_ssig_apdu_get_type(buffer, length, &read), 0);
        EXPECT_EQ(read, type);
    }
}

// The writers that log their size name themselves in the line.
TEST(SigApdu, WritersLogTheirSizeUnderTheirOwnNames) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    uint8_t buffer[32];
    uint32_t length = 0;
    mgmt_ssig_apdu_set_ack(buffer, &length);
    mgmt_ssig_apdu_set_bye(1030, buffer, &length);
    mgmt_ssig_apdu_set_bye_ok(buffer, &length);
    const auto lines = log.closeAndFind("Number of bytes in");
    const char* const expected[] = {
        "(mgmt_ssig_apdu_set_ack): Number of bytes in ACK APDU: 12",
        "(mgmt_ssig_apdu_set_bye): Number of bytes in BYE APDU: 24",
        "(mgmt_ssig_apdu_set_bye_ok): Number of bytes in BYE_OK APDU: 12",
    };
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
}

TEST(SigApdu, TypeReader) {
    struct Case {
        std::string bytes;
        int32_t result;
        uint32_t type;
    } cases[] = {
        {"73 73 69 67 00 00 00 04 00 00 00 07 ", 0, 7},
        {"73 73 69 67 00 00 00 04 00 00 00 08 ", -511, 0},
        {"73 73 69 68 00 00 00 04 00 00 00 01 ", -511, 0},
        {"73 73 69 67 00 00 00 05 00 00 00 01 ", -511, 0},
        {"73 73 69 67 00 00 00 04 00 00 ", -511, 0},
    };
    for (const Case& c : cases) {
        const Bytes b = fromHex(c.bytes);
        uint32_t type = 0;
        EXPECT_EQ(mgmt_ssig_apdu_get_type(b.data(), static_cast<uint32_t>(b.size()), &type),
                  c.result)
            << c.bytes;
        if (c.result == 0) {
            EXPECT_EQ(type, c.type);
        }
    }
    // A first record that is not "ssig" is named as such, whatever type value it carries.
    for (const char* other :
         {"73 73 69 68 00 00 00 04 00 00 00 01 ", "73 73 69 68 00 00 00 04 00 00 00 08 "}) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
        const Bytes b = fromHex(other);
        uint32_t type = 0;
        EXPECT_EQ(mgmt_ssig_apdu_get_type(b.data(), 12, &type), -511) << other;
        EXPECT_EQ(log.closeAndFind("Expected SSIG (1) Type field in APDU header!").size(), 1u)
            << other;
        EXPECT_TRUE(log.closeAndFind("Unsupported SSIG APDU Type").empty()) << other;
    }
}

TEST(SigApdu, ByeReader) {
    struct Case {
        std::string bytes;
        int32_t result;
        uint32_t cause;
    } cases[] = {
        {"73 73 69 67 00 00 00 04 00 00 00 04 ", 0, 0},
        {"73 73 69 67 00 00 00 04 00 00 00 04 62 79 65 63 00 00 00 04 00 00 03 00 ", 0, 768},
        {"73 73 69 67 00 00 00 04 00 00 00 04 62 79 65 64 00 00 00 04 00 00 03 00 ", 0, 0},
        {"73 73 69 67 00 00 00 04 00 00 00 04 62 79 65 63 00 00 00 08 00 00 03 00 ", -500, 0},
        {"73 73 69 67 00 00 00 04 00 00 00 05 62 79 65 63 00 00 00 04 00 00 03 00 ", -500, 0},
        {"73 73 69 67 00 00 00 04 00 00 00 04 62 79 65 63 00 00 00 04 00 00 ", -500, 0},
        {"73 73 69 67 00 00 00 04 00 00 00 05 ", -500, 0},
    };
    for (const Case& c : cases) {
        const Bytes b = fromHex(c.bytes);
        uint32_t cause = 99;
        EXPECT_EQ(mgmt_ssig_apdu_get_bye(b.data(), static_cast<uint32_t>(b.size()), &cause),
                  c.result)
            << c.bytes;
        if (c.result == 0) {
            EXPECT_EQ(cause, c.cause) << c.bytes;
        }
    }
}

TEST(SigApdu, SingleRecordReadersAcceptTrailingRecords) {
    vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
    const Bytes byeOk = fromHex(
        "73 73 69 67 00 00 00 04 00 00 00 05 7a 7a 7a 7a 00 00 00 04 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(mgmt_ssig_apdu_get_bye_ok(byeOk.data(), 28), 0);
    EXPECT_EQ(mgmt_ssig_apdu_get_not_acceptable(byeOk.data(), 28), -500);
    EXPECT_EQ(mgmt_ssig_apdu_get_ping(byeOk.data(), 28), -500);
    EXPECT_EQ(log.closeAndFind("Parsing BYE_OK header (and other unknown fields)").size(), 1u);
}

// A BYE with a cause record is read only when all 24 bytes arrived and its first record is a
// whole "ssig" record.
TEST(SigApdu, ByeReaderChecksItsFirstRecordAndWholeCause) {
    const Bytes bye =
        fromHex("73 73 69 67 00 00 00 04 00 00 00 04 62 79 65 63 00 00 00 04 00 00 03 00 ");
    uint32_t cause = 99;
    EXPECT_EQ(mgmt_ssig_apdu_get_bye(bye.data(), 23, &cause), -500);
    EXPECT_EQ(cause, 0u);
    struct Case {
        size_t at;
        uint8_t value;
    } cases[] = {{3, 0x68} /* "ssih" */, {7, 5} /* type length 5 */};
    for (const Case& c : cases) {
        vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
        Bytes bad = bye;
        bad[c.at] = c.value;
        EXPECT_EQ(mgmt_ssig_apdu_get_bye(bad.data(), 24, &cause), -500) << c.at;
        const auto lines = log.closeAndFind(c.at == 3 ? "Expected SSIG (3) Type field"
                                                      : "Unexpected SSIG APDU Type Length: 5 != 4");
        EXPECT_EQ(lines.size(), 1u) << c.at;
    }
}

// Each reader of a header-only APDU takes its own type and no other, and only a whole "ssig"
// record of 12 bytes.
TEST(SigApdu, SingleRecordReadersTakeOnlyTheirOwnWholeHeader) {
    using Reader = int32_t (*)(const uint8_t*, uint32_t);
    const std::pair<Reader, uint8_t> readers[] = {{mgmt_ssig_apdu_get_not_acceptable, 2},
                                                  {mgmt_ssig_apdu_get_bye_ok, 5},
                                                  {mgmt_ssig_apdu_get_ping, 6},
                                                  {mgmt_ssig_apdu_get_pong, 7}};
    for (const auto& [reader, own] : readers) {
        for (uint8_t type = 0; type < 9; ++type) {
            Bytes apdu = fromHex("73 73 69 67 00 00 00 04 00 00 00 00 ");
            apdu[11] = type;
            EXPECT_EQ(reader(apdu.data(), 12), type == own ? 0 : -500)
                << int{own} << " reading " << int{type};
        }
        Bytes apdu = fromHex("73 73 69 67 00 00 00 04 00 00 00 00 ");
        apdu[11] = own;
        EXPECT_EQ(reader(apdu.data(), 11), -500) << int{own};
        {
            vorna::testing::EventLogCapture log(QUIL_EVENT_CAT_MGMT_SSIG);
            Bytes bad = apdu;
            bad[0] = 'S';
            EXPECT_EQ(reader(bad.data(), 12), -500) << int{own};
            EXPECT_EQ(log.closeAndFind("Expected SSIG (2) Type field in APDU header!").size(), 1u);
        }
        Bytes bad = apdu;
        bad[7] = 8;
        EXPECT_EQ(reader(bad.data(), 12), -500) << int{own};
    }
}

TEST(SigApdu, InviteOkShorterThanItsHeaderNeverReachesTheAnswerReader) {
    quil_vsdp_session session{};
    session.peer.udp_port = 1234;  // cleared by any answer the reader would read
    const Bytes shortOk = fromHex("73 73 69 67 00 00 00 04 ");
    EXPECT_EQ(mgmt_ssig_apdu_get_invite_ok(&session, shortOk.data(), 8), -500);
    EXPECT_EQ(session.peer.udp_port, 1234);
    const Bytes ok = fromHex("73 73 69 67 00 00 00 04 00 00 00 01 ");
    EXPECT_EQ(mgmt_ssig_apdu_get_invite_ok(&session, ok.data(), 12), 0);
    EXPECT_EQ(session.peer.udp_port, 0);
}

TEST(SigApdu, InviteCarriesTheOfferBehindTheHeader) {
    quil_vsdp_session session{};
    std::strcpy(session.ssig_tag, "pri0");
    session.local_ea_length = 1;
    quil_vsdp_address address{};
    std::strcpy(address.local_address, "127.0.0.1");
    std::vector<uint8_t> buffer(QUIL_SSIG_APDU_MAX);
    uint32_t length = 0;
    ASSERT_EQ(mgmt_ssig_apdu_set_invite(&session, &address, buffer.data(), &length), 0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12),
              fromHex("73 73 69 67 00 00 00 04 00 00 00 00 "));
    std::vector<uint8_t> offer(QUIL_VSDP_OFFER_SIZE);
    uint32_t offerLength = 0;
    ASSERT_EQ(quil_vsdp_create_offer(&session, &address, offer.data(), &offerLength), 0);
    EXPECT_EQ(length, 12 + offerLength);
    EXPECT_EQ(Bytes(buffer.begin() + 12, buffer.begin() + length),
              Bytes(offer.begin(), offer.begin() + offerLength));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()) + 12, 4), "eadv");
}

TEST(SigApdu, InviteFailsWithTheOffersResult) {
    quil_vsdp_session session{};
    std::strcpy(session.ssig_tag, "pri0");
    session.local.encodings_present = 1;  // with no encoding in it: an empty list
    quil_vsdp_address address{};
    std::vector<uint8_t> buffer(QUIL_SSIG_APDU_MAX);
    uint32_t length = 77;
    EXPECT_EQ(mgmt_ssig_apdu_set_invite(&session, &address, buffer.data(), &length),
              QUIL_VSDP_ERR_EMPTY_LIST);
}

}  // namespace
