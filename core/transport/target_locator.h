// The target locator: when the connect information names security gateways, it asks its
// providers (the direct bypass first, then one per gateway group) for reachable targets,
// orders them by measured latency and asks each in turn to admit the session. The first
// that admits it is the result.
//
// run() and the builder are used from the session control's thread. With the asynchronous
// flag, every probe runs on a worker thread of its own; otherwise probes run on the
// locator's thread, only as far as the walk needs them. Waits (the 50 ms poll for a first
// reachable gateway and the 200 ms grace after it) are measured on the runtime's clock, and
// a probe that finishes wakes them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/logger.h"
#include "core/transport/gateway_requests.h"

namespace vorna::transport {

// One element of the connect text, as the session control's XML reader hands it over.
struct XmlElement {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<XmlElement> children;

    const XmlElement* child(std::string_view childName) const;
    const std::string* attribute(std::string_view attributeName) const;
};

struct GatewayGroup {
    std::string id;
    bool exclusive = false;
    std::vector<TargetConnectionParameters> gateways;
};

inline constexpr const char* kUnassignedGroup = "unassigned";

// The groups of a "gateways" element (none: no groups). Without keepDuplicates a gateway
// whose host is already in its group is left out.
std::vector<GatewayGroup> parseGatewayList(const XmlElement* gateways, bool keepDuplicates);

struct TargetLocatorResult {
    std::string providerName;
    std::string url;
    bool reachable = false;
    int64_t latency = 0;
    std::function<std::optional<TargetConnectionParameters>()> admit;
};

// One run of the locator. Once it is over the session sets the admitted target's tag, so a
// probe that comes to set its gateway's tag only then must leave it alone.
class LocatingRun {
public:
    // Runs `action` under the run's lock while the run is open; false, without running it,
    // once it is over.
    bool whileOpen(const std::function<void()>& action);
    void close();

private:
    std::mutex mutex_;
    bool open_ = true;
};

// The network side of a probe, behind a seam for the locator's tests.
class IGatewayNetwork {
public:
    virtual ~IGatewayNetwork() = default;
    // Sets the target's tag only while `run` is open; once it is over, connects to nothing.
    virtual std::shared_ptr<IHttpClient> connect(const TargetConnectionParameters& target,
                                                 int64_t timeoutMs, LocatingRun& run) = 0;
    virtual int64_t measureLatency(IHttpClient& connection,
                                   const TargetConnectionParameters& target,
                                   logging::LoggerBase& logger) = 0;
    virtual AddConnectionResult addConnection(IHttpClient& connection,
                                              const TargetConnectionParameters& target,
                                              logging::LoggerBase& logger) = 0;
};

// The gateway requests over HTTPS, binding each target's connect tag through `bindTag`.
std::shared_ptr<IGatewayNetwork> makeGatewayNetwork(TagBinder bindTag,
                                                    HttpClientFactory makeClient = nullptr);

class ITargetProvider {
public:
    virtual ~ITargetProvider() = default;
    virtual std::string_view getName() const = 0;
    virtual std::string_view getGroup() const = 0;
    virtual bool isExclusive() const = 0;
    // The probes behind the targets belong to `run`.
    virtual std::future<std::vector<TargetLocatorResult>> getTargets(
        std::shared_ptr<LocatingRun> run) = 0;
};

class SessionGatewayListProvider final : public ITargetProvider {
public:
    // Throws std::invalid_argument for a group without gateways.
    SessionGatewayListProvider(GatewayGroup group, bool asynchronous,
                               std::unique_ptr<logging::LoggerBase> logger,
                               std::shared_ptr<IGatewayNetwork> network);
    ~SessionGatewayListProvider() override;

    std::string_view getName() const override { return name_; }
    std::string_view getGroup() const override { return groupId_; }
    bool isExclusive() const override { return exclusive_; }
    std::future<std::vector<TargetLocatorResult>> getTargets(
        std::shared_ptr<LocatingRun> run) override;
    // Probes of the last getTargets that have finished.
    int finishedProbes() const;

    struct ProbeBoard;

private:
    struct PendingProbe {
        size_t index;
        std::future<void> task;
    };
    std::vector<TargetLocatorResult> collectGatewayResults();
    // Moves finished probes into `collected`; with stopAtReachable, stops after a reachable
    // one. True when a reachable result was collected.
    bool pollProbes(std::vector<TargetLocatorResult>& collected, bool stopAtReachable);

    std::unique_ptr<logging::LoggerBase> logger_;
    std::string name_;
    std::string groupId_;
    bool exclusive_;
    std::vector<TargetConnectionParameters> gateways_;
    bool asynchronous_;
    std::shared_ptr<IGatewayNetwork> network_;
    std::shared_ptr<ProbeBoard> board_;
    std::vector<PendingProbe> pending_;
};

class DirectConnectionProvider final : public ITargetProvider {
public:
    // Throws TokenError when the token does not decode or a claim is not a string.
    DirectConnectionProvider(const std::string& connectToken, bool asynchronous,
                             std::unique_ptr<logging::LoggerBase> logger,
                             std::shared_ptr<IGatewayNetwork> network);

    std::string_view getName() const override { return "DirectConnectionProvider"; }
    std::string_view getGroup() const override { return "direct_bypass"; }
    bool isExclusive() const override { return true; }
    std::future<std::vector<TargetLocatorResult>> getTargets(
        std::shared_ptr<LocatingRun> run) override;
    bool enabled() const { return enabled_.load(); }

private:
    std::vector<TargetLocatorResult> probe(LocatingRun& run);

    std::unique_ptr<logging::LoggerBase> logger_;
    std::atomic<bool> enabled_{true};
    bool asynchronous_;
    TargetConnectionParameters target_;
    std::shared_ptr<IGatewayNetwork> network_;
};

class TargetLocator {
public:
    TargetLocator(std::unique_ptr<logging::LoggerBase> logger,
                  std::vector<std::unique_ptr<ITargetProvider>> providers);

    // The admitted target (its session endpoint filled), or none (also when the system cannot
    // give a probe its thread).
    std::optional<TargetConnectionParameters> run();

private:
    struct Filed {
        std::string providerName;
        bool exclusive = false;
        std::future<std::vector<TargetLocatorResult>> targets;
    };
    std::vector<std::pair<std::string, Filed>> startProviders(
        const std::shared_ptr<LocatingRun>& run);
    std::vector<TargetLocatorResult> locate(std::vector<std::pair<std::string, Filed>>& filed);
    std::optional<TargetConnectionParameters> addConnection(
        std::vector<TargetLocatorResult>& candidates);

    std::unique_ptr<logging::LoggerBase> logger_;
    std::vector<std::unique_ptr<ITargetProvider>> providers_;
    std::vector<std::string> groups_;
};

// For tests: called on a gateway probe's thread as the probe starts, before its connect sets
// the gateway's tag, with the gateway's host. Null removes it.
void targetLocatorTestSetProbeHook(void (*hook)(void* context, const std::string& host),
                                   void* context);

class TargetLocatorBuilder {
public:
    explicit TargetLocatorBuilder(std::shared_ptr<IGatewayNetwork> network)
        : network_(std::move(network)) {}
    void setDirectBypass(bool enabled) { directBypass_.store(enabled); }
    void setAsynchronous(bool enabled) { asynchronous_.store(enabled); }
    void setLogger(std::unique_ptr<logging::LoggerBase> logger) { logger_ = std::move(logger); }
    std::unique_ptr<TargetLocator> createTargetLocator(std::vector<GatewayGroup> groups);

private:
    std::atomic<bool> directBypass_{false};
    std::atomic<bool> asynchronous_{false};
    std::vector<std::unique_ptr<ITargetProvider>> providers_;
    std::unique_ptr<logging::LoggerBase> logger_;
    std::shared_ptr<IGatewayNetwork> network_;
};

}  // namespace vorna::transport
