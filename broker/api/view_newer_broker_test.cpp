// A newer View broker: each answer, read once as written and once with an attribute on every
// element and an element in every element that holds elements which this client does not
// know, gives the caller the same results.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "broker/api/view_broker_link_test_util.h"
#include "broker/protocol/broker_results_testing.h"
#include "testing/support/newer_xml.h"

namespace vorna::broker::client::view_test {
namespace {

using testing::results_text;
using vorna::testing::view_error_document;
using vorna::testing::with_unknown_xml;

std::string message(const std::string& name, const std::string& inner) {
    return view_document("<" + name + ">" + inner + "</" + name + ">");
}

class ViewNewerBroker : public ViewLinkOnScript {
protected:
    std::string auth_text(const std::function<void(AuthCallback)>& operation,
                          const std::vector<std::string>& answers) {
        for (const std::string& answer : answers) transport->answer(answer);
        std::string text;
        operation(
            [&](BrokerResult r, cAUTH_RESULT a) { text += results_text(r) + results_text(a); });
        link.run_until_done(true);
        return text;
    }

    std::string hello_text(const std::vector<std::string>& answers) {
        for (const std::string& answer : answers) transport->answer(answer);
        std::string text;
        link.send_hello({}, [&](BrokerResult r, HelloResult h, cAUTH_RESULT a) {
            text += results_text(r) + results_text(h) + results_text(a);
        });
        link.run_until_done(true);
        return text;
    }

    std::string desktops_text(const std::vector<std::string>& answers) {
        for (const std::string& answer : answers) transport->answer(answer);
        std::string text;
        link.send_get_desktop_list_request([&](BrokerResult r, cDESKTOP_LIST_RESULT d) {
            text += results_text(r) + results_text(d);
        });
        link.run_until_done(true);
        return text;
    }

    std::string connection_text(const std::vector<std::string>& answers) {
        for (const std::string& answer : answers) transport->answer(answer);
        std::string text;
        link.send_connect_to_desktop(
            "d", {},
            [&](BrokerResult r, cDESKTOP_CONNECTION_RESULT c) {
                text += results_text(r) + results_text(c);
            },
            30000);
        link.run_until_done(true);
        return text;
    }
};

TEST_F(ViewNewerBroker, EveryAnswerGivesWhatItGivesWithoutTheUnknownParts) {
    connect();
    const auto configuration = [this](const std::vector<std::string>& answers) {
        return auth_text([this](AuthCallback c) { link.get_authentication_configuration(c); },
                         answers);
    };
    const auto password = [this](const std::vector<std::string>& answers) {
        return auth_text(
            [this](AuthCallback c) {
                link.send_password_authentication("jo", SecureString("pw"), "CORP", c);
            },
            answers);
    };
    const auto hello = [this](const std::vector<std::string>& answers) {
        return hello_text(answers);
    };
    const auto desktops = [this](const std::vector<std::string>& answers) {
        return desktops_text(answers);
    };
    const auto connection = [this](const std::vector<std::string>& answers) {
        return connection_text(answers);
    };
    const std::string ok = "<result>ok</result>";
    const std::string windowsPassword =
        message("configuration", ok + screen("windows-password", param("domain", {"CORP", "LAB"})));
    const std::string tunnel = message("tunnel-connection", ok);
    const struct {
        const char* name;
        std::function<std::string(const std::vector<std::string>&)> operation;
        std::vector<std::string> answers;
    } rows[] = {
        {"hello", hello, {message("set-locale", ok), windowsPassword}},
        {"hello refused",
         hello,
         {message("set-locale",
                  "<result>error</result><error-code>BROKER_DISABLED</error-code>"
                  "<user-message>Off</user-message>")}},
        {"password screen", configuration, {windowsPassword}},
        {"disclaimer screen",
         configuration,
         {message("configuration", ok + screen("disclaimer", param("text", {"Terms\nhere"})))}},
        {"certificate screen",
         configuration,
         {message("configuration", ok + screen("cert-auth", param("user", {"jo"})))}},
        {"screen with an error",
         configuration,
         {message("configuration",
                  ok + screen("securid-passcode", param("error", {"Wrong code"})))}},
        {"top-level error", configuration, {view_error_document("NOT_AUTHENTICATED", "Log on")}},
        {"password accepted", password, {message("submit-authentication", ok)}},
        {"password answered with a screen",
         password,
         {message("submit-authentication", ok + screen("windows-password-expired"))}},
        {"password refused",
         password,
         {message("submit-authentication",
                  "<result>error</result><error-code>AUTHENTICATION_FAILED</error-code>"
                  "<user-message>No</user-message>")}},
        {"desktops",
         desktops,
         {tunnel, message("desktops", ok + "<desktop><id>b</id><name>Second</name>"
                                           "<reset-allowed>true</reset-allowed></desktop>"
                                           "<desktop><id>a</id><name>First</name></desktop>")}},
        {"desktops refused",
         desktops,
         {tunnel, message("desktops",
                          "<result>error</result><error-code>DESKTOPS_ERROR</"
                          "error-code><user-message>None</user-message>")}},
        {"desktop connection",
         connection,
         {message("desktop-connection",
                  ok + "<enable-usb>false</enable-usb><address>192.0.2.10</address><port>4172</"
                       "port><protocol-settings><token>tag-1</token></protocol-settings>")}},
        {"desktop connection refused",
         connection,
         {message("desktop-connection",
                  "<result>error</result><error-code>NOT_ENTITLED</error-code>"
                  "<user-message>Not yours</user-message>")}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string expected = row.operation(row.answers);
        EXPECT_NE(expected.find("code: "), std::string::npos);  // the callback ran
        std::vector<std::string> newer;
        for (const std::string& answer : row.answers) newer.push_back(with_unknown_xml(answer));
        EXPECT_EQ(row.operation(newer), expected);
    }
}

}  // namespace
}  // namespace vorna::broker::client::view_test
