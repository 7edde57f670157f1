#include "platform/registry_fake.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "platform/ascii_case.h"

namespace vorna::platform {
namespace {

std::string lower(std::string_view s) {
    return asciiLowered(s);
}

// "A\\B\\" and "a\\b" are the same key.
std::string normalKey(std::string_view path) {
    std::string key = lower(path);
    while (!key.empty() && key.back() == '\\') key.pop_back();
    return key;
}

bool atOrBelow(const std::string& key, const std::string& watched) {
    return watched.empty() || key == watched ||
           (key.size() > watched.size() && key.compare(0, watched.size(), watched) == 0 &&
            key[watched.size()] == '\\');
}

}  // namespace

struct FakeRegistry::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::vector<RegistryValue>> keys;  // by normalKey
    struct Armed {
        std::string key;
        bool signalled = false;
    };
    std::list<Armed> watches;
    std::error_code watchFailure;
    std::set<std::string> refused;  // by normalKey

    // Marks the watches of `key` and every key above it; the caller holds the mutex.
    void signal(const std::string& key) {
        for (auto& w : watches)
            if (atOrBelow(key, w.key)) w.signalled = true;
        changed.notify_all();
    }
    void ensureKey(const std::string& key) {
        // Every key above exists too, as on Windows.
        for (size_t pos = key.find('\\'); pos != std::string::npos; pos = key.find('\\', pos + 1))
            keys.try_emplace(key.substr(0, pos));
        keys.try_emplace(key);
    }
};

namespace {

class FakeWatch final : public IRegistryWatch {
public:
    FakeWatch(std::shared_ptr<FakeRegistry::State> state, std::string key)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        armed_ = state_->watches.insert(state_->watches.end(), {std::move(key), false});
    }
    ~FakeWatch() override {
        std::lock_guard lock(state_->mutex);
        state_->watches.erase(armed_);
    }
    bool signalled() override {
        std::lock_guard lock(state_->mutex);
        return armed_->signalled;
    }
    bool waitFor(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return armed_->signalled; });
    }

private:
    std::shared_ptr<FakeRegistry::State> state_;
    std::list<FakeRegistry::State::Armed>::iterator armed_;
};

class FakeKey final : public IRegistryKey {
public:
    FakeKey(std::shared_ptr<FakeRegistry::State> state, std::string key)
        : state_(std::move(state)), key_(std::move(key)) {}

    std::optional<RegistryValue> value(std::string_view name) override {
        const std::string wanted = lower(name);
        for (auto& v : values())
            if (lower(v.name) == wanted) return std::move(v);
        return std::nullopt;
    }
    std::vector<RegistryValue> values() override {
        std::lock_guard lock(state_->mutex);
        const auto it = state_->keys.find(key_);
        return it == state_->keys.end() ? std::vector<RegistryValue>{} : it->second;
    }
    std::unique_ptr<IRegistryWatch> watch(std::error_code& error) override {
        {
            std::lock_guard lock(state_->mutex);
            // The hive itself is always there, as openKey has it.
            if (!key_.empty() && !state_->keys.count(key_))
                error = std::make_error_code(std::errc::no_such_file_or_directory);
            else
                error = state_->watchFailure;
            if (error) return nullptr;
        }
        return std::make_unique<FakeWatch>(state_, key_);
    }

private:
    std::shared_ptr<FakeRegistry::State> state_;
    std::string key_;
};

}  // namespace

FakeRegistry::FakeRegistry() : state_(std::make_shared<State>()) {}
FakeRegistry::~FakeRegistry() = default;

void FakeRegistry::createKey(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    const std::string key = normalKey(path);
    if (state_->keys.count(key)) return;
    state_->ensureKey(key);
    state_->signal(key);
}

void FakeRegistry::setValue(std::string_view path, RegistryValue value) {
    std::lock_guard lock(state_->mutex);
    const std::string key = normalKey(path);
    state_->ensureKey(key);
    auto& values = state_->keys[key];
    const std::string name = lower(value.name);
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const RegistryValue& v) { return lower(v.name) == name; });
    if (it == values.end())
        values.push_back(std::move(value));
    else
        *it = std::move(value);
    state_->signal(key);
}

void FakeRegistry::deleteValue(std::string_view path, std::string_view name) {
    std::lock_guard lock(state_->mutex);
    const std::string key = normalKey(path);
    const auto k = state_->keys.find(key);
    if (k == state_->keys.end()) return;
    const std::string wanted = lower(name);
    std::erase_if(k->second, [&](const RegistryValue& v) { return lower(v.name) == wanted; });
    state_->signal(key);
}

void FakeRegistry::deleteKey(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    const std::string key = normalKey(path);
    std::erase_if(state_->keys, [&](const auto& entry) { return atOrBelow(entry.first, key); });
    // The deleted key's own watches fire, and those of the keys above it.
    for (auto& w : state_->watches)
        if (atOrBelow(key, w.key) || atOrBelow(w.key, key)) w.signalled = true;
    state_->changed.notify_all();
}

void FakeRegistry::refuseKey(std::string_view path) {
    std::lock_guard lock(state_->mutex);
    state_->refused.insert(normalKey(path));
}

void FakeRegistry::failWatches(std::error_code error) {
    std::lock_guard lock(state_->mutex);
    state_->watchFailure = error;
}

std::unique_ptr<IRegistryKey> FakeRegistry::openKey(RegistryHive, std::string_view path,
                                                    std::error_code& error) {
    std::lock_guard lock(state_->mutex);
    const std::string key = normalKey(path);
    if (state_->refused.count(key)) {
        error = std::make_error_code(std::errc::operation_not_permitted);
        return nullptr;
    }
    if (!key.empty() && !state_->keys.count(key)) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    error.clear();
    return std::make_unique<FakeKey>(state_, key);
}

}  // namespace vorna::platform
