// A newer broker's answers: every answer the readers accept is accepted just the same when
// each of its elements carries an attribute and each element with children a child element
// that this client does not know, written where a newer broker would add them.
#include <gtest/gtest.h>

#include <string>

#include "broker/protocol/response_parser.h"
#include "broker/protocol/response_test_util.h"
#include "testing/support/broker_log_capture.h"
#include "testing/support/newer_xml.h"

namespace vorna::broker {
namespace {

std::string readAs(const std::string& text, const std::string& file) {
    auto document = testing::parse_text(text);
    BrokerResponseResult result = file.starts_with("hello_")
                                      ? parse_hello_response(document->root())
                                  : file.starts_with("authenticate_")
                                      ? parse_authenticate_response(document->root(), "password")
                                      : parse_broker_response(document->root());
    return result ? std::string("ok") : result.error().message();
}

// The readers of both versions; the link tests compare what the client makes of them.
TEST(NewerBrokerAnswers, ReadUnderBothVersionsAsTheAnswersWithoutTheUnknownParts) {
    vorna::testing::BrokerLogCapture capture;
    for (const std::string file :
         {"error_full.xml", "hello_ok.xml", "hello_dialog.xml", "hello_oauth.xml",
          "perform_operation_ok.xml", "resource_list_ok.xml", "authenticate_ok.xml",
          "authenticate_incomplete.xml", "update_password_ok.xml", "allocate_ok.xml",
          "allocate_provision.xml", "allocate_session_password.xml",
          "allocate_session_smart_card_nonce.xml"}) {
        for (const Version& version : {kVersion21, kVersion22}) {
            SCOPED_TRACE(file + " " + version.envelopeText());
            const std::string plain = testing::fixture_text(file, version);
            const std::string newer = vorna::testing::with_unknown_xml(plain);
            EXPECT_EQ(readAs(plain, file), "ok");
            EXPECT_EQ(readAs(newer, file), "ok") << newer;
        }
    }
}

}  // namespace
}  // namespace vorna::broker
