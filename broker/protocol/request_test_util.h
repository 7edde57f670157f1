// Test-only helpers for rendered requests: expected documents, xmllint, and opening the
// encrypted 2.2 parts with the standard tools.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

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

}  // namespace vorna::broker::test
