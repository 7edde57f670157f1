#include "broker/api/view_responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/api/view_broker_link_test_util.h"
#include "broker/api/view_requests.h"

namespace vorna::broker::client::view_test {
namespace {

using vorna::testing::view_error_document;

class ViewAnswerFrame : public ViewLinkOnScript {
protected:
    // Runs a log-out against `body`: its callback is the request's error handler itself, so it
    // sees exactly what the first steps of reading give.
    std::optional<BrokerResult> logout(const std::string& body) {
        transport->answer(body);
        std::optional<BrokerResult> seen;
        int calls = 0;
        link.send_do_logout([&](BrokerResult r) {
            ++calls;
            seen = r;
        });
        link.run_until_done(true);
        EXPECT_EQ(calls, 1) << body;
        return seen;
    }
};

TEST_F(ViewAnswerFrame, TopLevelAnswersAndTheirOutcomes) {
    connect();
    using Code = BrokerResult::eERROR_CODE;
    const struct {
        std::string body;
        Code code;
        std::string message;
        const char* logged;  // the reporter's line, when one is written
    } cases[] = {
        // A text that is no document is logged with its first 20 characters.
        {"", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Failed to parse XML message: "},
        {" \r\n", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Failed to parse XML message:  \r\n"},
        {"not xml <", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Failed to parse XML message: not xml <"},
        {"Service Unavailable, try later", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Failed to parse XML message: Service Unavailable,"},
        // Parsed, but no element in it: the missing root is reported like a missing message.
        {"<!-- no element -->", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Error response handler: Could not find root tag"},
        {"<?xml version=\"1.0\"?>\r\n", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE, "",
         "Error response handler: Could not find root tag"},
        {"<broker version=\"4.0\"></broker>", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
         "", "Error response handler: Could not find message tag"},
        {"<broker><result>ok</result></broker>", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_RESPONSE,
         "", "Error response handler: Could not find error tag"},
        {"<broker><result>error</result><user-message>Sorry</user-message></broker>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Sorry", nullptr},
        // Text and character sections before the message are not elements: the root and the
        // message are the first elements.
        {"<broker>note<![CDATA[more]]><result>error</result><user-message>Sorry</user-message>"
         "</broker>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Sorry", nullptr},
        {"<broker><result>error</result><error-code>NOT_AUTHENTICATED</error-code>"
         "<error-message>Log on first</error-message></broker>",
         BrokerResult::ERROR_CODE_NOT_AUTHENTICATED,
         "Error-Code: NOT_AUTHENTICATED. Message: Log on first. ", nullptr},
        {"<broker><result>error</result></broker>", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC,
         "Error-Code: Not Found. ", nullptr},
        {"<broker><result>error</result><error-code>not_authenticated</error-code></broker>",
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Error-Code: not_authenticated. ", nullptr},
        {"<broker><result>error</result><error-code>INVALID_XML</error-code>"
         "<user-message></user-message></broker>",
         BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST, "", nullptr},
        // An "already authenticated" error answer brings no payload: it is a failure.
        {view_error_document("ALREADY_AUTHENTICATED", "Already logged on"),
         BrokerResult::ERROR_CODE_PROTOCOL_GENERIC, "Already logged on", nullptr},
        // A request-specific error inside the message element is the reader's to judge.
        {view_document("<do-logout><result>error</result></do-logout>"),
         BrokerResult::ERROR_CODE_NONE, "", nullptr},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(logout(c.body), BrokerResult(c.code, c.message)) << c.body;
        if (c.logged != nullptr) {
            const auto line = log.find(c.logged);
            ASSERT_TRUE(line.has_value()) << c.body;
            EXPECT_EQ(line->level, BROKER_LOG_ERROR);
            EXPECT_EQ(line->code, -500);
        }
        // Only a document is logged as received.
        EXPECT_EQ(log.contains("Received XML: ------------------------"), c.body.rfind("<", 0) == 0)
            << c.body;
    }
}

TEST(ViewErrorWords, MapToTheirCodes) {
    using view::code_for_error_word;
    const std::pair<const char*, BrokerResult::eERROR_CODE> cases[] = {
        {"NOT_AUTHENTICATED", BrokerResult::ERROR_CODE_NOT_AUTHENTICATED},
        {"DESKTOPS_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"BROKER_DISABLED", BrokerResult::ERROR_CODE_PROTOCOL_BROKER_SYS_FAILED},
        {"INVALID_ROOT_ELEMENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"INVALID_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"INVALID_XML", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"MISSING_CONTENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"MISSING_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"READ_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"UNRECOGNIZED_CONTENT", BrokerResult::ERROR_CODE_PROTOCOL_MANGLED_REQUEST},
        {"UNSUPPORTED_VERSION", BrokerResult::ERROR_CODE_PROTOCOL_UNSUPPORTED_VERSION},
        {"ALREADY_AUTHENTICATED", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"AUTHENTICATION_FAILED", BrokerResult::ERROR_CODE_AUTH_FAILED_ACCESS_DENIED},
        {"DESKTOP_LAUNCH_ERROR", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED},
        {"DESKTOP_MAINTENANCE_ERROR", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_LAUNCH_FAILED},
        {"NOT_ENTITLED", BrokerResult::ERROR_CODE_CONNECT_DESKTOP_NO_USER},
        {"PREFERENCES_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"KILL_SESSION_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"RESET_DESKTOP_ERROR", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"Not Found", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
        {"", BrokerResult::ERROR_CODE_PROTOCOL_GENERIC},
    };
    for (const auto& [word, code] : cases) {
        EXPECT_EQ(code_for_error_word(word), code) << word;
    }
}

TEST(ViewErrorTexts, ComeFromTheSiblingsAfterTheResult) {
    const struct {
        const char* body;
        const char* code;
        const char* text;
        const char* userMessage;
    } cases[] = {
        {"<broker><result>error</result><error-code>NOT_ENTITLED</error-code>"
         "<error-message>No access</error-message></broker>",
         "NOT_ENTITLED", "Error-Code: NOT_ENTITLED. Message: No access. ", "default"},
        {"<broker><result>error</result><error-code>X</error-code></broker>", "X",
         "Error-Code: X. ", "default"},
        {"<broker><error-code>EARLY</error-code><user-message>early</user-message><result>error</"
         "result>"
         "<user-message>late</user-message><user-message>later</user-message></broker>",
         "Not Found", "Error-Code: Not Found. ", "late"},
    };
    for (const auto& c : cases) {
        auto document = BrokerResponseDocument::parse(c.body);
        ASSERT_TRUE(document.has_value());
        const XmlNode* result = (*document)->root().first_node()->first_node("result");
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(ViewBrokerLink::get_error_code(*result), c.code);
        EXPECT_EQ(ViewBrokerLink::get_error_text(*result), c.text);
        EXPECT_EQ(ViewBrokerLink::get_user_message(*result, "default"), c.userMessage);
    }
}

TEST(ViewLogLists, ShowTheStructureOfAnAuthenticationRequestButNoValue) {
    EXPECT_EQ(view::view_clear_list().size(), 25u);
    EXPECT_EQ(view::view_masked_list().size(), 9u);
    EXPECT_EQ(view::view_clear_path_list().size(), 10u);
    const auto logger = view::make_view_xml_logger();
    const SecureString request =
        view::cert_auth_request("1234", "Reader 0", std::string_view("jo"));
    auto document = BrokerResponseDocument::parse(std::string_view(request.data(), request.size()));
    ASSERT_TRUE(document.has_value());
    std::vector<std::string> lines;
    for (const SecureString& line :
         logger->render(static_cast<const rapidxml::xml_document<char>&>((*document)->root()))) {
        lines.push_back(line.toString());
    }
    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    EXPECT_EQ(all.find("1234"), std::string::npos) << all;
    EXPECT_EQ(all.find("Reader 0"), std::string::npos) << all;
    EXPECT_NE(all.find("cert-auth"), std::string::npos) << all;
    EXPECT_NE(all.find("smartCardPIN"), std::string::npos) << all;
    EXPECT_NE(all.find("Protected Info *****"), std::string::npos) << all;
}

// The names of an authentication screen and of its fields are logged through the path list;
// the values and the user's name are not.
TEST(ViewLogLists, KeepTheNamesOfAnAuthenticationScreenButNoValue) {
    const auto logger = view::make_view_xml_logger();
    std::string xml =
        "<broker version=\"15.0\"><do-submit-authentication><screen><name>windows-password</name>"
        "<params><param><name>username</name><values><value>jdoe</value></values></param>"
        "<param><name>password</name><values><value>pw</value></values></param></params>"
        "</screen></do-submit-authentication><user-name>jdoe</user-name></broker>";
    rapidxml::xml_document<char> doc;
    doc.parse<0>(xml.data());
    std::vector<std::string> lines;
    for (const SecureString& line : logger->render(doc)) lines.push_back(line.toString());
    const std::vector<std::string> expected = {
        "<broker version=\"15.0\">",
        "  <do-submit-authentication>",
        "    <screen>",
        "      <name>windows-password</name>",  // through the path list
        "      <params>",
        "        <param>",
        "          <name>username</name>",
        "          <values>",
        "Protected Info *****",
        "          </values>",
        "        </param>",
        "        <param>",
        "          <name>password</name>",
        "          <values>",
        "Protected Info *****",
        "          </values>",
        "        </param>",
        "      </params>",
        "    </screen>",
        "  </do-submit-authentication>",
        "  <user-name>*****</user-name>",
        "</broker>",
    };
    EXPECT_EQ(lines, expected);
}

// Each protected element keeps its tag and loses its value.
TEST(ViewLogLists, ProtectedElementsShowTheirTagButNoValue) {
    const auto logger = view::make_view_xml_logger();
    for (const char* name :
         {"action-id", "token", "framework-channel-ticket", "user-name", "password", "domain-name",
          "smartCardReader", "smartCardPIN", "usernameHint"}) {
        const std::string tag(name);
        auto document =
            BrokerResponseDocument::parse("<broker><" + tag + ">v4lue</" + tag + "></broker>");
        ASSERT_TRUE(document.has_value()) << name;
        std::string all;
        for (const SecureString& line : logger->render(
                 static_cast<const rapidxml::xml_document<char>&>((*document)->root()))) {
            all += line.toString() + "\n";
        }
        EXPECT_NE(all.find("<" + tag + ">*****</" + tag + ">"), std::string::npos) << all;
        EXPECT_EQ(all.find("v4lue"), std::string::npos) << all;
    }
}

}  // namespace
}  // namespace vorna::broker::client::view_test
