// A log that hands its entries to the test instead of writing a file. The log's folder
// rules run against a fresh temporary folder and an empty registry.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_log.h"
#include "platform/known_folders_fake.h"
#include "platform/registry_fake.h"

class CapturedLog {
public:
    explicit CapturedLog(uint32_t filter_mode = 3) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vorna-capture-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        folders_.set(vorna::platform::KnownFolder::LocalAppData, folder_);
        quil_event_init_params params{};
        params.app_name = "runtime_test";
        params.callback = &CapturedLog::record;
        params.callback_context = this;
        EXPECT_EQ(quil_event_init(&params), QUIL_OK);
        EXPECT_EQ(quil_event_set_filter_mode(filter_mode), QUIL_OK);
    }
    ~CapturedLog() {
        if (!closed_) quil_event_log_exit();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    // Closes the log, which delivers every queued entry, and returns the messages.
    std::vector<std::string> finish() {
        if (!closed_) quil_event_log_exit();
        closed_ = true;
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    static void record(const quil_event_log_record* r, void* context) {
        auto* self = static_cast<CapturedLog*>(context);
        std::lock_guard lock(self->mutex_);
        self->messages_.emplace_back(r->message);
    }

    std::string folder_;
    bool closed_ = false;
    vorna::platform::FakeKnownFolders folders_;
    vorna::platform::FakeRegistry registry_;
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> foldersInstalled_{folders_};
    vorna::platform::ScopedProvider<vorna::platform::IRegistry> registryInstalled_{registry_};
    std::mutex mutex_;
    std::vector<std::string> messages_;
};
