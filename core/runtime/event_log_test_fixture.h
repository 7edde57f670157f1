// The event log tests' fixture: a log folder of the test's own, the files read back, the
// entries caught by a callback and an in-memory file for the writer's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/event_log.h"
#include "core/runtime/event_log_testing.h"
#include "platform/async_file_fake.h"
#include "platform/known_folders_fake.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Splits at CR LF; a text that does not end in CR LF leaves its tail as the last line.
inline std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

// Lets a test keep its fake after the log has closed (and destroyed) the file it was given.
class BorrowedFile final : public vorna::platform::IAsyncFile {
public:
    explicit BorrowedFile(vorna::platform::FakeAsyncFile& fake) : fake_(fake) {}
    vorna::platform::AsyncWriteStatus startAppend(
        std::span<const std::span<const char>> pieces) override {
        return fake_.startAppend(pieces);
    }
    vorna::platform::AsyncWriteStatus status() const override { return fake_.status(); }
    vorna::platform::AsyncWriteStatus waitFor(std::chrono::milliseconds timeout) override {
        return fake_.waitFor(timeout);
    }

private:
    vorna::platform::FakeAsyncFile& fake_;
};

struct Captured {
    int64_t time;
    std::string category;
    int32_t level;
    int32_t code;
    std::string sessionId;
    std::string message;
};

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = folder_.str() + "/";
        // The default log folder is made even when another is named: keep it in a folder of
        // the test's own too, beside the one the tests look into.
        localDir_ = localFolder_.str();
        folders_.set(vorna::platform::KnownFolder::LocalAppData, localDir_);
    }

    void TearDown() override {
        if (fake_) {
            fake_->release();
        }
        quil_event_log_exit();
        quil_event_log_set_file_hook(nullptr);
        quil_event_log_set_assert_sleep(nullptr);
        quil_event_log_set_writer_start_hook(nullptr);
    }

    quil_event_init_params params(const char* app = "unit_test") {
        quil_event_init_params p{};
        p.app_name = app;
        p.log_folder = dir_.c_str();
        p.retention_days = 10;
        p.reopen = true;
        return p;
    }

    void openToFile(const char* app = "unit_test") {
        auto p = params(app);
        ASSERT_EQ(quil_event_init(&p), 0);
    }

    void openToCallback() {
        auto p = params();
        p.callback = [](const quil_event_log_record* r, void* context) {
            auto* self = static_cast<EventLogTest*>(context);
            std::lock_guard lock(self->capturedLock_);
            self->captured_.push_back(
                {r->time, r->category_name, r->level, r->code, r->session_log_id, r->message});
        };
        p.callback_context = this;
        ASSERT_EQ(quil_event_init(&p), 0);
    }

    // Stops the log and returns the lines of the file it wrote.
    std::vector<std::string> closeAndReadLines() {
        std::string path = quil_event_get_log_file_path();
        quil_event_log_exit();
        return crlfLines(readFile(path));
    }

    std::vector<Captured> closeAndCapture() {
        quil_event_log_exit();
        std::lock_guard lock(capturedLock_);
        return captured_;
    }

    // Lines written after the banner, in category COMMON or not, that carry `needle`.
    static std::vector<std::string> linesWith(const std::vector<std::string>& lines,
                                              const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.find(needle) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Log files the log opens from now on go to one in-memory fake.
    vorna::platform::FakeAsyncFile& useFakeFile(bool stalled) {
        fake_ = std::make_unique<vorna::platform::FakeAsyncFile>();
        if (stalled) {
            fake_->stall();
        }
        quil_event_log_set_file_hook([this](std::unique_ptr<vorna::platform::IAsyncFile>) {
            return std::make_unique<BorrowedFile>(*fake_);
        });
        return *fake_;
    }

    vorna::testing::TempFolder folder_{"event_log_test"};
    vorna::testing::TempFolder localFolder_{"event_log_local"};
    std::string dir_;
    std::string localDir_;
    vorna::platform::FakeKnownFolders folders_;
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> foldersInstalled_{folders_};
    std::unique_ptr<vorna::platform::FakeAsyncFile> fake_;
    std::mutex capturedLock_;
    std::vector<Captured> captured_;
};

}  // namespace
