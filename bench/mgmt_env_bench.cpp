// How soon an edit of the user's settings file reaches the configuration variables' change
// callbacks on the real clock, over a fake registry and a private settings folder. Target: the
// monitoring thread polls the stores every 500 ms, so an edit is reported within one pass
// (SettingsFileEdit: edits made at points spread over the pass; max_ms is the worst of the
// run).
//
//   build/bench/mgmt_env_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/runtime/mgmt_env.h"
#include "core/runtime/rtos.h"
#include "platform/known_folders_fake.h"
#include "platform/registry_fake.h"
#include "testing/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kVariable = "vorna.minimum_image_quality";

struct Changes {
    int32_t row = -1;
    std::atomic<uint64_t> seen{0};
    std::atomic<Clock::rep> at{0};
    static void onChange(void* context, uint32_t event, const uint32_t* argument) {
        auto* self = static_cast<Changes*>(context);
        if (event != 8 || argument == nullptr || int32_t(*argument) != self->row) return;
        self->at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        self->seen.fetch_add(1, std::memory_order_release);
    }
};

void SettingsFileEdit(benchmark::State& state) {
    vorna::testing::TempFolder folder{"mgmt_env_bench"};
    const std::string dir = folder.str();
    fs::create_directories(dir + "/local/Quillmar");
    const std::string settings = dir + "/local/Quillmar/vorna_client_settings.txt";
    vorna::platform::FakeRegistry registry;
    vorna::platform::FakeKnownFolders folders;
    folders.set(vorna::platform::KnownFolder::LocalAppData, dir + "/local");
    folders.set(vorna::platform::KnownFolder::Temp, dir + "/tmp");
    registry.createKey("SOFTWARE\\Quillmar\\Client\\Vorna");
    registry.createKey("SOFTWARE\\Policies\\Quillmar\\Client\\Vorna");
    vorna::platform::ScopedProvider<vorna::platform::IRegistry> registryScope{registry};
    vorna::platform::ScopedProvider<vorna::platform::IKnownFolders> foldersScope{folders};

    Changes changes;
    changes.row = quil_mgmt_env_lookup_index_by_name(kVariable);
    if (changes.row < 0 || quil_rtos_init() != QUIL_OK || quil_mgmt_env_init(0) != QUIL_OK ||
        quil_mgmt_env_register_cback(Changes::onChange, &changes) != QUIL_OK ||
        quil_rtos_open() != QUIL_OK) {
        std::abort();
    }
    double worst = 0;
    int phase = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(phase * 53 % 500));
        const uint64_t before = changes.seen.load(std::memory_order_acquire);
        const auto start = Clock::now();
        std::ofstream(settings, std::ios::binary | std::ios::trunc)
            << kVariable << " = " << (phase++ % 2 == 0 ? 30 : 50) << "\n";
        while (changes.seen.load(std::memory_order_acquire) == before) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const auto at = Clock::time_point(Clock::duration(changes.at.load()));
        const double seconds = std::chrono::duration<double>(at - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds * 1000);
    }
    state.counters["max_ms"] = worst;
    quil_mgmt_env_exit();
    (void)quil_rtos_exit();
}
BENCHMARK(SettingsFileEdit)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

}  // namespace
