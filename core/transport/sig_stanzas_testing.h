// What the tests of the session-start stanzas share: the module started with a log hook
// that keeps every line and its level, the client's HELLO information, SHA-256 values
// computed by Python, and the texts of an HTTP response and of a VERSION stanza.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/sig_stanzas.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace vorna::stanzas::testing {

using vorna::testing::runCommand;
using vorna::testing::TempFolder;

inline constexpr char kTag[] = "SCS1-the-whole-session-tag-as-received";
inline constexpr char kThumbHex[] =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

inline std::mutex g_logMutex;
inline std::vector<std::string> g_log;
inline std::vector<int32_t> g_logLevels;  // of each line of g_log

inline void keepLog(int32_t level, const char* text) {
    std::lock_guard lock(g_logMutex);
    g_log.push_back(text);
    g_logLevels.push_back(level);
}

inline std::string hex(const uint8_t* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

inline void fromHex(const std::string& text, uint8_t* out) {
    for (size_t i = 0; i < text.size() / 2; ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
}

// SHA-256 of a concatenation of parts (each "text" or "hex:...") computed by Python.
inline std::vector<std::string> pythonSha256(const std::vector<std::vector<std::string>>& inputs) {
    TempFolder folder("sig_stanzas_sha");
    std::string script = "import hashlib\n";
    for (const auto& parts : inputs) {
        script += "h = hashlib.sha256()\n";
        for (const std::string& part : parts) {
            if (part.rfind("hex:", 0) == 0) {
                script += "h.update(bytes.fromhex('" + part.substr(4) + "'))\n";
            } else {
                script += "h.update(" + std::string("'") + part + "'.encode())\n";
            }
        }
        script += "print(h.hexdigest())\n";
    }
    folder.write("sha.py", script);
    const auto result = runCommand("python3 " + folder.file("sha.py").string());
    EXPECT_EQ(result.status, 0);
    return result.lines();
}

class Stanzas : public ::testing::Test {
protected:
    void SetUp() override {
        quil_xml_hooks hooks = *quil_xml_system_hooks();
        hooks.log = keepLog;
        ASSERT_EQ(quil_xml_init(&hooks), 0);
        clearLog();
    }
    void TearDown() override { quil_xml_exit(); }

    static void clearLog() {
        std::lock_guard lock(g_logMutex);
        g_log.clear();
        g_logLevels.clear();
    }
    // The level of the first line that reads `text`, if one does.
    static std::optional<int32_t> loggedLevel(const std::string& text) {
        std::lock_guard lock(g_logMutex);
        for (size_t i = 0; i < g_log.size(); ++i) {
            if (g_log[i] == text) return g_logLevels[i];
        }
        return std::nullopt;
    }
    static std::string allLogged() {
        std::lock_guard lock(g_logMutex);
        std::string all;
        for (const std::string& line : g_log) all += line + "\n";
        return all;
    }
    static bool logged(const std::string& text) {
        std::lock_guard lock(g_logMutex);
        for (const std::string& line : g_log) {
            if (line == text) return true;
        }
        return false;
    }

    static quil_xml_hello_info clientHello() {
        quil_xml_hello_info info{};
        for (uint8_t i = 0; i < 8; ++i) info.session_id[i] = static_cast<uint8_t>(i + 1);
        fromHex(kThumbHex, info.thumbprint_hash);
        std::strcpy(info.server_name, "host.example");
        return info;
    }

    // A HELLO refuses `text` (at most 7 bytes) as its server name, as an intermediary's name and
    // as its version.
    static void expectHelloRefuses(const char* text) {
        SCOPED_TRACE(text);
        char out[4024];
        quil_xml_hello_info bad = clientHello();
        std::strcpy(bad.server_name, text);
        EXPECT_EQ(quil_xml_create_hello(&bad, kTag, out, sizeof out), -601);
        bad = clientHello();
        bad.mitm_count = 1;
        bad.mitm[0] = {"1.0", "g", 0};
        std::strcpy(bad.mitm[0].name, text);
        EXPECT_EQ(quil_xml_create_hello(&bad, kTag, out, sizeof out), -601);
        bad = clientHello();
        std::strcpy(bad.version, text);
        EXPECT_EQ(quil_xml_create_hello(&bad, kTag, out, sizeof out), -601);
    }
};

inline std::string http200(const std::string& body,
                           const std::string& type = "Content-Type: text/xml") {
    return "HTTP/1.1 200 OK\r\n" + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

struct Signed {
    std::string request;
    std::string negotiated;
};

inline std::string versionStanza(const std::string& negotiated, const Signed& s,
                                 const std::string& extra = "", const std::string& mitm = "") {
    return "<VORNA><VERSION" + extra + "><NEGOTIATION requested=\"1.0\" version=\"" + negotiated +
           "\">" + mitm + "</NEGOTIATION><SIGNATURES><REQUESTED>\n  " + s.request +
           "\t</REQUESTED><NEGOTIATED>" + s.negotiated +
           "</NEGOTIATED></SIGNATURES></VERSION></VORNA>";
}

}  // namespace vorna::stanzas::testing
