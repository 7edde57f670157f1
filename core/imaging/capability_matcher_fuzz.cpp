// libFuzzer target: capability documents as a peer sends them. The input is the local
// document, a NUL byte, then the peer's document (without a NUL both sides get the whole
// input). Whatever the texts, matching and the peer check answer without throwing, and a
// negotiated document holds only values both sides named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/imaging/capability_matcher.h"
#include "core/imaging/json_utils.h"

namespace {

using vorna::imaging::CapabilityMatcher;

// Every log line is built, so the styled texts of both documents are written too.
vorna::imaging::ImagingLoggerPtr silentLogger() {
    auto logger = vorna::logging::makeNopLogger();
    logger->setThreshold(4);
    return logger;
}

void exerciseUtilities(const std::string& text) {
    Json::Value value;
    std::string errors;
    if (vorna::imaging::parseJson(text, value, errors)) {
        static_cast<void>(vorna::imaging::writeJson(value));
    }
    static_cast<void>(vorna::imaging::isJsonText(text));
    // The stream and byte readers must agree with the text reader.
    Json::Value fromStream, fromBytes;
    std::istringstream stream(text);
    const bool streamOk = vorna::imaging::parseJsonStream(stream, fromStream, errors);
    const bool bytesOk =
        vorna::imaging::parseJson(std::vector<char>(text.begin(), text.end()), fromBytes);
    if (streamOk && bytesOk && fromStream != fromBytes) std::abort();
    try {
        static_cast<void>(vorna::imaging::parseJsonString(text));
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string local = split == std::string::npos ? input : input.substr(0, split);
    const std::string peer = split == std::string::npos ? input : input.substr(split + 1);

    exerciseUtilities(peer);
    CapabilityMatcher matcher(silentLogger(), {"ColorSpace", "BitDepth", "Subsampling", "Scale"},
                              {"Hardware", "Software"});
    matcher.setLocalCapabilities(local);
    static_cast<void>(matcher.getLocalCapabilities());
    const bool matched = matcher.match(peer);
    if (matched != matcher.isNegotiated()) std::abort();
    static_cast<void>(matcher.getNegotiatedCapabilities());
    static_cast<void>(matcher.hasNegotiatedValue("Subsampling", "4:2:0"));
    const bool compatible = matcher.checkPeerCompatibility(peer);
    // The peer that was just matched still offers every value it agreed to.
    if (matched && !compatible) std::abort();
    return 0;
}
