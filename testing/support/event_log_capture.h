// Opens the core's event log with a callback instead of a file and keeps every entry it
// delivers (see log_capture.h for what a test can ask of them). The log delivers from its
// writer thread: close() first, which hands over every queued entry, then look.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/event_log.h"
#include "platform/known_folders_fake.h"
#include "platform/provider.h"
#include "platform/registry_fake.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_folder.h"

namespace vorna::testing {

// The log's folder rules run against a fresh temporary folder and an empty registry while the
// capture lives, so opening the log makes no folder outside it.
class EventLogCapture : public LogCapture {
public:
    // Entries of `category` down to the promiscuous level, besides what the log lets through.
    explicit EventLogCapture(int32_t category) { open(category, std::nullopt); }

    // Every entry that filter mode `mode` lets through.
    struct FilterMode {
        uint32_t mode;
    };
    explicit EventLogCapture(FilterMode filter) { open(std::nullopt, filter.mode); }

    ~EventLogCapture() { quil_event_log_exit(); }

    // Closes the log, which delivers every entry still queued; later entries are not kept.
    void close() { quil_event_log_exit(); }

    // Closes the log and returns the texts holding `needle` (all of them for an empty one).
    std::vector<std::string> closeAndFind(const std::string& needle = {}) {
        close();
        return texts(needle);
    }

    // Also writes every text it keeps to standard error: the lines a death test's child logs
    // reach the test only there.
    void echoToStandardError() { echo_.store(true); }

private:
    // Known folders inside a fresh folder (the program's own folder stays what it is), and
    // an empty registry.
    struct PrivateFolders {
        PrivateFolders() {
            using platform::KnownFolder;
            const std::pair<KnownFolder, const char*> inside[] = {
                {KnownFolder::LocalAppData, "local"},
                {KnownFolder::RoamingAppData, "roaming"},
                {KnownFolder::CommonAppData, "common"},
                {KnownFolder::Temp, "temp"},
            };
            for (const auto& [kind, name] : inside) knownFolders.set(kind, folder.file(name));
            if (auto executable = platform::knownFolders().path(KnownFolder::Executable, false)) {
                knownFolders.set(KnownFolder::Executable, *executable);
            }
        }

        TempFolder folder{"vorna_capture"};
        platform::FakeKnownFolders knownFolders;
        platform::FakeRegistry registry;
        platform::ScopedProvider<platform::IKnownFolders> knownFoldersInstalled{knownFolders};
        platform::ScopedProvider<platform::IRegistry> registryInstalled{registry};
    };

    void open(std::optional<int32_t> category, std::optional<uint32_t> filterMode) {
        quil_event_init_params params{};
        params.app_name = "capture";
        params.callback = &EventLogCapture::deliver;
        params.callback_context = this;
        params.reopen = true;
        EXPECT_EQ(quil_event_init(&params), QUIL_OK);
        if (category) {
            EXPECT_EQ(quil_event_set_category_log_level(static_cast<uint32_t>(*category),
                                                        QUIL_EVENT_LEVEL_PROMISCUOUS),
                      QUIL_OK);
        }
        if (filterMode) {
            EXPECT_EQ(quil_event_set_filter_mode(*filterMode), QUIL_OK);
        }
    }

    static void deliver(const quil_event_log_record* record, void* context) {
        LogLine line;
        line.category = record->category_name != nullptr ? record->category_name : "";
        line.level = record->level;
        line.code = record->code;
        line.text = record->message != nullptr ? record->message : "";
        auto* capture = static_cast<EventLogCapture*>(context);
        if (capture->echo_.load()) std::fprintf(stderr, "%s\n", line.text.c_str());
        capture->record(std::move(line));
    }

    PrivateFolders folders_;
    std::atomic<bool> echo_{false};
};

}  // namespace vorna::testing
