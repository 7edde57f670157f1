// Every fixture answer read under both protocol versions gives exactly the expected
// response type or ParsingError text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <typeinfo>

#include "broker/protocol/allocate_resource_response.h"
#include "broker/protocol/authenticate_response.h"
#include "broker/protocol/error_response.h"
#include "broker/protocol/hello_response.h"
#include "broker/protocol/resource_list_response.h"
#include "broker/protocol/response_parser.h"
#include "broker/protocol/response_test_util.h"
#include "testing/support/broker_log_capture.h"

namespace vorna::broker {
namespace {

using testing::load_fixture;
using testing::missing_element;

struct CorpusCase {
    const char* file;
    std::string expect21;  // "ok <type>" or the ParsingError message
    std::string expect22;
};

// Without it gtest prints the case's bytes, the strings' unwritten inline buffers among them.
void PrintTo(const CorpusCase& c, std::ostream* os) {
    *os << c.file;
}

// A file that both versions read alike.
CorpusCase inBoth(const char* file, const std::string& expected) {
    return {file, expected, expected};
}

std::string ok(const char* type) {
    return std::string("ok ") + type;
}
const std::string kPrefix = "Failed to parse broker response: ";

std::string typeName(const iVornaBrokerResponse& response) {
    // The names the protocol client tells responses apart by.
    if (dynamic_cast<const VornaBrokerErrorResponse*>(&response)) return "error";
    if (dynamic_cast<const VornaBrokerHelloResponseV21*>(&response)) return "hello21";
    if (dynamic_cast<const VornaBrokerHelloResponseV22*>(&response)) return "hello22";
    if (dynamic_cast<const VornaBrokerAuthenticateResponse*>(&response)) return "authenticate";
    if (dynamic_cast<const VornaBrokerUpdatePasswordResponse*>(&response)) return "update-password";
    if (dynamic_cast<const VornaBrokerPerformOperationResponse*>(&response))
        return "perform-operation";
    if (dynamic_cast<const VornaBrokerGetResourceListResponse*>(&response)) return "resource-list";
    if (dynamic_cast<const VornaBrokerAllocateResourceResponseV21*>(&response)) return "allocate21";
    if (dynamic_cast<const VornaBrokerAllocateResourceResponseV22*>(&response)) return "allocate22";
    return typeid(response).name();
}

std::string readAs(const std::string& file, const Version& version) {
    auto document = load_fixture(file, version);
    BrokerResponseResult result = file.starts_with("hello_")
                                      ? parse_hello_response(document->root())
                                  : file.starts_with("authenticate_")
                                      ? parse_authenticate_response(document->root(), "password")
                                      : parse_broker_response(document->root());
    if (!result) return result.error().message();
    EXPECT_EQ((*result)->version(), version) << file;
    return "ok " + typeName(**result);
}

class ResponseCorpus : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(ResponseCorpus, ReadsAsExpectedUnderBothVersions) {
    vorna::testing::BrokerLogCapture capture;
    const CorpusCase& c = GetParam();
    EXPECT_EQ(readAs(c.file, kVersion21), c.expect21) << c.file << " read as 2.1";
    EXPECT_EQ(readAs(c.file, kVersion22), c.expect22) << c.file << " read as 2.2";
}

const std::string kNoVersion =
    kPrefix + "Could not find 'version' attribute on <vorna-client> element.";
const std::string kBadVersion =
    kPrefix + "Invalid value: 2.1.0.0 for 'version' attribute on <vorna-client> element.";
const std::string kMismatch =
    kPrefix + "Invalid value: dialog for 'method' attribute on <authenticate-resp> element.";
const std::string kFieldType =
    kPrefix + "Invalid value: Text for 'type' attribute on <field> element.";
const std::string kNoFieldType = kPrefix + "Could not find 'type' attribute on <field> element.";
const std::string kDoNotLog =
    kPrefix + "Invalid value: yes for 'do-not-log' attribute on <text> element.";
const std::string kHidden = kPrefix + "Invalid value: 1 for 'hidden' attribute on <text> element.";
const std::string kIsDefault =
    kPrefix + "Invalid value: TRUE for 'is-default' attribute on <button> element.";
const std::string kNoSessionMethod =
    kPrefix + "Could not find 'method' attribute on <authenticate-session> element.";
const std::string kBadResultId =
    kPrefix + "Invalid value for <result-id> element: ALLOC_SOMETHING_NEW.";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ResponseCorpus,
    ::testing::Values(
        inBoth("frame_no_root.xml", missing_element("vorna-client")),
        inBoth("frame_no_version.xml", kNoVersion), inBoth("frame_bad_version.xml", kBadVersion),
        inBoth("frame_no_child.xml", missing_element("*-resp")),
        inBoth("frame_unknown_response.xml", kPrefix + "Unknown response type <Hello-Resp>."),
        inBoth("frame_text_first.xml", kPrefix + "Unknown response type <>."),
        inBoth("perform_operation_ok.xml", ok("perform-operation")),
        inBoth("perform_operation_no_result.xml", missing_element("result")),
        inBoth("perform_operation_no_result_id.xml", missing_element("result-id")),
        inBoth("error_full.xml", ok("error")), inBoth("error_minimal.xml", ok("error")),
        inBoth("error_no_result.xml", missing_element("result")),
        CorpusCase{"hello_ok.xml", ok("hello21"), ok("hello22")},
        inBoth("hello_no_hostname.xml", missing_element("hostname")),
        inBoth("hello_no_platform_no_hostname.xml", missing_element("platform")),
        inBoth("hello_no_brokers_info.xml", missing_element("brokers-info")),
        inBoth("hello_no_broker_info.xml", missing_element("broker-info")),
        inBoth("hello_no_next_authentication.xml", missing_element("next-authentication")),
        inBoth("hello_no_authentication_methods.xml", missing_element("authentication-methods")),
        inBoth("hello_no_method.xml", missing_element("method")),
        CorpusCase{"hello_no_session_certificate.xml", ok("hello21"),
                   missing_element("session-certificate")},
        CorpusCase{"hello_no_certificate_list.xml", ok("hello21"),
                   missing_element("certificate-list")},
        CorpusCase{"hello_empty_certificate_list.xml", ok("hello21"),
                   missing_element("certificate")},
        inBoth("hello_variable_missing_value.xml", missing_element("value")),
        inBoth("hello_variable_missing_name.xml", missing_element("name")),
        CorpusCase{"hello_dialog.xml", ok("hello21"), ok("hello22")},
        inBoth("hello_dialog_no_prompt.xml", missing_element("prompt")),
        inBoth("hello_dialog_field_type_case.xml", kFieldType),
        inBoth("hello_dialog_field_no_type.xml", kNoFieldType),
        inBoth("hello_dialog_field_no_label.xml", missing_element("label")),
        inBoth("hello_dialog_bad_do_not_log.xml", kDoNotLog),
        inBoth("hello_dialog_bad_is_default.xml", kIsDefault),
        inBoth("hello_dialog_button_no_id.xml", missing_element("id")),
        // A field reads its id before its label, a button its label before its id.
        inBoth("hello_dialog_field_no_id_no_label.xml", missing_element("id")),
        inBoth("hello_dialog_button_no_label_no_id.xml", missing_element("label")),
        inBoth("hello_dialog_bad_hidden.xml", kHidden),
        CorpusCase{"hello_oauth.xml", ok("hello21"), ok("hello22")},
        CorpusCase{"hello_oauth_incomplete.xml", ok("hello21"), ok("hello22")},
        inBoth("perform_operation_ok.xml", ok("perform-operation")),
        inBoth("resource_list_ok.xml", ok("resource-list")),
        inBoth("resource_list_empty.xml", ok("resource-list")),
        inBoth("resource_list_no_result.xml", missing_element("result")),
        inBoth("resource_list_no_result_id.xml", missing_element("result-id")),
        inBoth("resource_list_no_name.xml", missing_element("resource-name")),
        inBoth("resource_list_no_type.xml", missing_element("resource-type")),
        inBoth("resource_list_no_state.xml", missing_element("resource-state")),
        inBoth("resource_list_no_protocols.xml", missing_element("protocols")),
        inBoth("resource_list_no_protocol.xml", missing_element("protocol")),
        inBoth("resource_list_empty_icons.xml", missing_element("icon")),
        inBoth("resource_list_third_no_id.xml", missing_element("resource-id")),
        inBoth("authenticate_ok.xml", ok("authenticate")),
        inBoth("authenticate_no_method.xml", ok("authenticate")),
        CorpusCase{"authenticate_method_mismatch.xml", ok("authenticate"), kMismatch},
        inBoth("authenticate_no_result.xml", missing_element("result")),
        inBoth("authenticate_incomplete.xml", ok("authenticate")),
        inBoth("authenticate_incomplete_bad_next.xml", ok("authenticate")),
        inBoth("authenticate_variable_no_name.xml", missing_element("name")),
        inBoth("update_password_ok.xml", ok("update-password")),
        inBoth("update_password_no_result.xml", missing_element("result")),
        CorpusCase{"allocate_ok.xml", ok("allocate21"), ok("allocate22")},
        CorpusCase{"allocate_provision.xml", ok("allocate21"), ok("allocate22")},
        inBoth("allocate_no_result.xml", missing_element("result")),
        inBoth("allocate_target_no_sni.xml", missing_element("sni")),
        inBoth("allocate_empty_connect_tag.xml",
               kPrefix + "Invalid value for <connect-tag> element: ."),
        inBoth("allocate_broken_provision_and_target.xml", missing_element("provisioner")),
        inBoth("allocate_provisioner_no_port.xml", missing_element("port")),
        inBoth("allocate_provisioner_empty.xml", missing_element("provisioning-scheme")),
        inBoth("allocate_provisioner_no_leaf_certificate.xml", missing_element("leaf-certificate")),
        inBoth("allocate_provisioner_variable_no_value.xml", missing_element("value")),
        // The target is read before the session challenge.
        inBoth("allocate_broken_target_and_session.xml", missing_element("sni")),
        CorpusCase{"allocate_unknown_result_with_str.xml", ok("allocate21"), ok("allocate22")},
        inBoth("allocate_unknown_result_no_str.xml", kBadResultId),
        inBoth("allocate_unknown_result_empty_str.xml", kBadResultId),
        inBoth("allocate_empty_result_id.xml",
               kPrefix + "Invalid value for <result-id> element: ."),
        CorpusCase{"allocate_session_password.xml", ok("allocate21"), ok("allocate22")},
        inBoth("allocate_session_no_method.xml", kNoSessionMethod),
        CorpusCase{"allocate_session_smart_card_nonce.xml", ok("allocate21"), ok("allocate22")},
        inBoth("allocate_session_smart_card_no_apdu_id.xml", missing_element("apdu-id")),
        inBoth("allocate_session_smart_card_no_apdu.xml", missing_element("apdu")),
        CorpusCase{"allocate_bad_certificates.xml", ok("allocate21"), ok("allocate22")}),
    [](const ::testing::TestParamInfo<CorpusCase>& info) {
        std::string name = info.param.file;
        name = name.substr(0, name.find('.'));
        return name + "_" + std::to_string(info.index);
    });

}  // namespace
}  // namespace vorna::broker
