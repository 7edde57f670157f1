// An in-memory smart-card subsystem for tests: named readers, each with or without a card (its
// ATR and an APDU answerer). It records the commands it was sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/smart_card.h"

namespace vorna::platform {

class FakeSmartCardSubsystem final : public ISmartCardSubsystem {
public:
    struct Reader {
        std::vector<uint8_t> atr;  // empty: no card in the reader
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> answer;
    };

    void addReader(const std::string& name, Reader reader) { readers_[name] = std::move(reader); }

    uint32_t establishContext(uint32_t, uint64_t* context) override {
        *context = ++contexts_;
        return kScardSuccess;
    }
    uint32_t releaseContext(uint64_t) override { return kScardSuccess; }

    uint32_t connect(uint64_t, const std::string& reader, uint32_t, uint32_t preferredProtocols,
                     uint64_t* card, uint32_t* activeProtocol) override {
        auto it = readers_.find(reader);
        if (it == readers_.end()) return 0x80100009;  // unknown reader
        if (it->second.atr.empty()) return kScardNoSmartcard;
        *card = ++cards_;
        handles_[*card] = reader;
        *activeProtocol =
            (preferredProtocols & kScardProtocolT1) ? kScardProtocolT1 : kScardProtocolT0;
        return kScardSuccess;
    }

    uint32_t disconnect(uint64_t card, uint32_t) override {
        return handles_.erase(card) ? kScardSuccess : kScardInvalidHandle;
    }

    uint32_t getAttrib(uint64_t card, uint32_t attribute, uint8_t* buffer,
                       uint32_t* length) override {
        auto it = handles_.find(card);
        if (it == handles_.end()) return kScardInvalidHandle;
        if (attribute != kScardAttrAtrString) return kScardUnsupportedFeature;
        const auto& atr = readers_[it->second].atr;
        if (*length < atr.size()) return kScardInsufficientBuffer;
        std::memcpy(buffer, atr.data(), atr.size());
        *length = static_cast<uint32_t>(atr.size());
        return kScardSuccess;
    }

    uint32_t transmit(uint64_t card, uint32_t, const uint8_t* send, uint32_t sendLength,
                      uint8_t* receive, uint32_t* receiveLength) override {
        auto it = handles_.find(card);
        if (it == handles_.end()) return kScardInvalidHandle;
        std::vector<uint8_t> command(send, send + sendLength);
        sent.push_back(command);
        const Reader& reader = readers_[it->second];
        std::vector<uint8_t> answer =
            reader.answer ? reader.answer(command) : std::vector<uint8_t>{0x6D, 0x00};
        if (*receiveLength < answer.size()) return kScardInsufficientBuffer;
        std::memcpy(receive, answer.data(), answer.size());
        *receiveLength = static_cast<uint32_t>(answer.size());
        return kScardSuccess;
    }

    std::vector<std::vector<uint8_t>> sent;

private:
    std::map<std::string, Reader> readers_;
    std::map<uint64_t, std::string> handles_;
    uint64_t contexts_ = 0;
    uint64_t cards_ = 0x10;
};

}  // namespace vorna::platform
