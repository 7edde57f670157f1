// The C face of the test broker: TestBroker with the answers of one client walk, and
// TestProvisioner with the answers of one provisioning.
#include "testing/broker/test_broker_c.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/broker/test_broker.h"
#include "testing/broker/test_provisioner.h"
#include "testing/support/test_certificates.h"

using vorna::testing::ScriptedAnswer;
using vorna::testing::TestBroker;
using vorna::testing::TestCertificates;
using vorna::testing::TestProvisioner;

struct vorna_test_broker {
    vorna_test_broker(TestCertificates certificates, bool ipv6)
        : broker(std::move(certificates), ipv6) {}
    TestBroker broker;
};

struct vorna_test_provisioner {
    vorna_test_provisioner(const TestCertificates& served, std::string pinned,
                           const std::string& answer)
        : pinnedLeafPem(std::move(pinned)), provisioner(served, answer) {}
    std::string pinnedLeafPem;  // the certificate the broker tells the client to expect
    TestProvisioner provisioner;
};

namespace {

std::string vorna(const std::string& inner) {
    return vorna::testing::vorna_client_document("2.1", inner);
}

std::vector<ScriptedAnswer> protocolWalkToTheDesktopList() {
    return {
        {200, vorna("<hello-resp><brokers-info><broker-info><product-name>Walk Broker"
                    "</product-name><product-version>5.1</product-version><platform>linux"
                    "</platform><locale>en_US</locale><ip-address>127.0.0.1</ip-address>"
                    "<hostname>localhost</hostname></broker-info></brokers-info><caps><cap>"
                    "CAP_EXTENDED_PROTOCOLS</cap></caps><next-authentication>"
                    "<authentication-methods><method>AUTHENTICATE_VIA_PASSWORD</method>"
                    "</authentication-methods><domains><domain>CORP</domain></domains>"
                    "</next-authentication></hello-resp>")},
        {200, vorna("<authenticate-resp method=\"password\"><result><result-id>"
                    "AUTH_SUCCESSFUL_AND_COMPLETE</result-id><result-str>Welcome</result-str>"
                    "</result></authenticate-resp>")},
        {200, vorna("<get-resource-list-resp><result><result-id>LIST_SUCCESSFUL</result-id>"
                    "</result><resource><resource-name>Desk One</resource-name><resource-id>"
                    "d1</resource-id><resource-type>WIN</resource-type><resource-state>ON"
                    "</resource-state><health-state>OK</health-state><protocols><protocol>"
                    "VORNA</protocol><protocol>RDP</protocol></protocols></resource>"
                    "</get-resource-list-resp>")},
    };
}

void scriptProtocolWalk(TestBroker& broker, bool allocatesItself) {
    std::vector<ScriptedAnswer> answers = protocolWalkToTheDesktopList();
    if (allocatesItself) {
        answers.push_back(
            {200, vorna("<allocate-resource-resp><result><result-id>ALLOC_SUCCESSFUL</result-id>"
                        "</result><target><ip-address>192.0.2.7</ip-address><hostname>desk-1"
                        "</hostname><sni>desk-1.example</sni><port>4172</port><session-id>S-1"
                        "</session-id><connect-tag>T-1</connect-tag></target>"
                        "<protocol>VORNA</protocol></allocate-resource-resp>")});
    }
    broker.script(std::move(answers));
}

std::string provisionAnswer(vorna_test_provisioner_kind kind) {
    switch (kind) {
        case VORNA_TEST_PROVISIONER_GRANTS:
        case VORNA_TEST_PROVISIONER_IMPOSTOR:  // a client that does not pin the leaf gets through
            return vorna(
                "<session-provision-resp><result><result-id>SESSION_PROVISION_SUCCESSFUL"
                "</result-id><result-str>ok</result-str></result>" +
                std::string(VORNA_TEST_PROVISIONED_TARGET_XML) +
                "<protocol>VORNA</protocol></session-provision-resp>");
        case VORNA_TEST_PROVISIONER_REFUSES:
            return vorna(
                "<session-provision-resp><result><result-id>SESSION_PROVISION_FAILED</result-id>"
                "<result-str>" VORNA_TEST_PROVISIONER_REFUSAL
                "</result-str></result></session-provision-resp>");
    }
    return {};
}

std::string allocationNaming(const vorna_test_provisioner& named) {
    const std::string provisioner =
        "<provisioner><provisioning-scheme>https</provisioning-scheme><ip-address>127.0.0.1"
        "</ip-address><port>" +
        named.provisioner.port_text() + "</port><leaf-certificate>" + named.pinnedLeafPem +
        "</leaf-certificate><provisioning-variables><variable><name>ticket</name><value>" +
        VORNA_TEST_BROKER_GATEWAY_TICKET +
        "</value></variable></provisioning-variables></provisioner>";
    return vorna(
        "<allocate-resource-resp><result><result-id>ALLOC_SUCCESSFUL</result-id><result-str>ok"
        "</result-str></result><provision-info>" +
        provisioner + "</provision-info></allocate-resource-resp>");
}

void serveViewWalk(TestBroker& broker) {
    broker.serve_view_api({
        {"set-locale", "<set-locale><result>ok</result></set-locale>"},
        {"get-configuration",
         "<configuration><result>ok</result><authentication><screen><name>windows-password"
         "</name><params><param><name>domain</name><values><value>CORP</value></values>"
         "</param></params></screen></authentication></configuration>"},
        {"do-submit-authentication",
         "<submit-authentication><result>ok</result></submit-authentication>"},
        {"get-tunnel-connection", "<tunnel-connection><result>ok</result></tunnel-connection>"},
        {"get-desktops",
         "<desktops><result>ok</result><desktop><id>d1</id><name>Desk One</name></desktop>"
         "</desktops>"},
        {"get-desktop-connection",
         "<desktop-connection><result>ok</result><address>192.0.2.7</address><port>4172</port>"
         "<protocol-settings><token>T-1</token></protocol-settings></desktop-connection>"},
    });
}

}  // namespace

extern "C" {

vorna_test_broker* vorna_test_broker_start(enum vorna_test_broker_mode mode) {
    return vorna_test_broker_start_at(mode, 0);
}

vorna_test_broker* vorna_test_broker_start_at(enum vorna_test_broker_mode mode, int ipv6) {
    try {
        auto broker = std::make_unique<vorna_test_broker>(
            vorna::testing::TestCertificates::generateRsa("Walk Test CA"), ipv6 != 0);
        if (mode == VORNA_TEST_BROKER_VIEW) {
            serveViewWalk(broker->broker);
        } else {
            scriptProtocolWalk(broker->broker, mode == VORNA_TEST_BROKER_PROTOCOL);
        }
        return broker.release();
    } catch (...) {
        return nullptr;
    }
}

void vorna_test_broker_stop(vorna_test_broker* broker) {
    std::unique_ptr<vorna_test_broker> owned(broker);
}

uint16_t vorna_test_broker_port(const vorna_test_broker* broker) {
    return broker->broker.port();
}

int vorna_test_broker_write_ca(const vorna_test_broker* broker, const char* path) {
    std::ofstream out(path, std::ios::binary);
    out << broker->broker.certificates().caPem;
    return out.good() ? 0 : -1;
}

void vorna_test_broker_hold_next(vorna_test_broker* broker) {
    broker->broker.hold_next();
}

size_t vorna_test_broker_request_count(const vorna_test_broker* broker) {
    return broker->broker.requests().size();
}

int vorna_test_broker_wait_requests(const vorna_test_broker* broker, size_t count) {
    return broker->broker.wait_for_requests(count) ? 0 : -1;
}

vorna_test_provisioner* vorna_test_provisioner_start(enum vorna_test_provisioner_kind kind) {
    try {
        const TestCertificates leaf = TestCertificates::generate();
        std::string pinned = kind == VORNA_TEST_PROVISIONER_IMPOSTOR
                                 ? TestCertificates::generate().serverCertificatePem
                                 : leaf.serverCertificatePem;
        auto provisioner = std::make_unique<vorna_test_provisioner>(leaf, std::move(pinned),
                                                                    provisionAnswer(kind));
        return provisioner->provisioner.ok() ? provisioner.release() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

void vorna_test_provisioner_stop(vorna_test_provisioner* provisioner) {
    std::unique_ptr<vorna_test_provisioner> owned(provisioner);
}

size_t vorna_test_provisioner_request(const vorna_test_provisioner* provisioner, char* buffer,
                                      size_t size) {
    const std::string request = provisioner->provisioner.request();
    if (size > 0) {
        const size_t copied = std::min(request.size(), size - 1);
        std::memcpy(buffer, request.data(), copied);
        buffer[copied] = '\0';
    }
    return request.size();
}

void vorna_test_broker_name_provisioner(vorna_test_broker* broker,
                                        const vorna_test_provisioner* provisioner) {
    broker->broker.push({200, allocationNaming(*provisioner)});
}

}  // extern "C"
