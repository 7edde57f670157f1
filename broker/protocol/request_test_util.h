// Test-only helpers for rendered requests: expected documents, xmllint, and opening the
// encrypted 2.2 parts with the standard tools.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "broker/protocol/version.h"
#include "broker/transport/crypto_test_util.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_folder.h"

namespace vorna::broker::test {

// The document a request of `version` with these body lines must render to.
inline std::string document(const Version& version, std::initializer_list<std::string> body) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vorna-client version=\"" +
                       version.envelopeText() + "\">\r\n";
    for (const std::string& line : body) text += line + "\r\n";
    return text + "</vorna-client>\r\n";
}

template <class Text>
std::string str(const Text& text) {
    return std::string(text.begin(), text.end());
}

// The text between <name> and </name> (first occurrence); empty when absent.
inline std::string elementText(const std::string& doc, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    auto a = doc.find(open);
    if (a == std::string::npos) return {};
    a += open.size();
    auto b = doc.find(close, a);
    return b == std::string::npos ? std::string() : doc.substr(a, b - a);
}

inline std::vector<std::uint8_t> base64Decode(const std::string& text) {
    crypto::SecureBytes out;
    EXPECT_TRUE(crypto::base64_decode_block(text, out)) << text;
    return {out.begin(), out.end()};
}

// Opens blob B with wrapped key K: the key with `openssl pkeyutl -decrypt`, the blob with
// Python's AESGCM and a 16-byte nonce. Returns the inner text.
inline std::string openWithTools(EVP_PKEY* privateKey, const std::string& blobB64,
                                 const std::string& keyB64, std::size_t* wrappedSize = nullptr) {
    vorna::testing::TempFolder dir;
    auto wrapped = base64Decode(keyB64);
    if (wrappedSize) *wrappedSize = wrapped.size();
    auto key = crypto::test::opensslUnwrap(dir, privateKey, wrapped);
    EXPECT_EQ(key.size(), 32u);
    std::vector<std::uint8_t> plain;
    EXPECT_TRUE(crypto::test::pythonAesGcmOpen(dir, key, base64Decode(blobB64), plain));
    return std::string(plain.begin(), plain.end());
}

// True when xmllint finds the text well-formed.
inline bool xmllintAccepts(const std::string& text) {
    vorna::testing::TempFolder dir;
    auto file = dir.write("doc.xml", text);
    const auto lint = vorna::testing::runCommand("xmllint --noout '" + file.string() + "' 2>&1");
    if (lint.status != 0) ADD_FAILURE() << lint.output << "\n" << text;
    return lint.status == 0;
}

// The elements without child elements of `text` as Python's XML library reads them, in document
// order: each one's name and its text (hex-coded, so that any character survives the pipe).
// Empty when the library refuses the text.
inline std::vector<std::pair<std::string, std::string>> pythonLeafTexts(const std::string& text) {
    vorna::testing::TempFolder dir;
    auto file = dir.write("doc.xml", text);
    const auto parsed = vorna::testing::runCommand(
        "python3 -c \"import sys, xml.etree.ElementTree as ET\n"
        "for e in ET.parse(sys.argv[1]).iter():\n"
        "    if len(e) == 0: print(e.tag, (e.text or '').encode().hex())\" '" +
        file.string() + "' 2>&1");
    if (parsed.status != 0) ADD_FAILURE() << parsed.output << "\n" << text;
    std::vector<std::pair<std::string, std::string>> leaves;
    for (const std::string& line : parsed.lines()) {
        const size_t blank = line.find(' ');
        std::string hex = line.substr(blank + 1), value;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            value += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        leaves.emplace_back(line.substr(0, blank), value);
    }
    return leaves;
}

}  // namespace vorna::broker::test
