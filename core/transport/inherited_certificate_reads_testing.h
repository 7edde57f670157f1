// What a program started in the middle of a certificate file's reading would inherit: while the
// watch lives, each certificate object the TLS library makes on the watching thread counts this
// process's descriptors on one file that have close-on-exec unset. A reader that makes them from
// the file it holds open so shows what it holds, with no second thread and no timing.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "testing/support/open_descriptors.h"

namespace vorna::transport::testing {

class InheritedWhileCertificatesAreMade {
public:
    explicit InheritedWhileCertificatesAreMade(std::string path)
        : path_(std::move(path)), thread_(std::this_thread::get_id()) {
        index_ = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, this, &look, nullptr, nullptr);
    }
    ~InheritedWhileCertificatesAreMade() {
        if (index_ >= 0) CRYPTO_free_ex_index(CRYPTO_EX_INDEX_X509, index_);
    }
    InheritedWhileCertificatesAreMade(const InheritedWhileCertificatesAreMade&) = delete;
    InheritedWhileCertificatesAreMade& operator=(const InheritedWhileCertificatesAreMade&) = delete;

    bool installed() const { return index_ >= 0; }
    // The most such descriptors seen as one certificate was made; -1 when none was made.
    int most() const { return most_; }

private:
    static void look(void*, void*, CRYPTO_EX_DATA*, int, long, void* watch) {
        auto* self = static_cast<InheritedWhileCertificatesAreMade*>(watch);
        if (std::this_thread::get_id() != self->thread_) return;
        self->most_ = std::max(self->most_, vorna::testing::inheritableDescriptorsOn(self->path_));
    }

    const std::string path_;
    const std::thread::id thread_;
    int index_ = -1;
    int most_ = -1;
};

}  // namespace vorna::transport::testing
