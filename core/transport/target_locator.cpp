// The target locator, its two providers and the parsing of the gateway list.
#include "core/transport/target_locator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "core/runtime/event_log.h"
#include "core/runtime/rtos.h"
#include "core/runtime/rtos_clock.h"
#include "core/transport/token_claims.h"

namespace vorna::transport {
namespace {

constexpr int32_t kLevelError = 1;
constexpr int32_t kLevelInfo = 2;
constexpr int32_t kFailure = -500;
constexpr int64_t kExclusiveConnectTimeoutMs = 7000;
constexpr int64_t kConnectTimeoutMs = 500;
constexpr uint32_t kFirstReachablePollMs = 50;
constexpr uint64_t kGraceMs = 200;
constexpr const char* kDirectProbePort = "60443";

void info(logging::LoggerBase& logger, const std::string& text) {
    logger.write(text, kLevelInfo, 0);
}
void error(logging::LoggerBase& logger, const std::string& text) {
    logger.write(text, kLevelError, kFailure);
}

std::string childText(const XmlElement& element, std::string_view name,
                      const std::string& fallback = {}) {
    const XmlElement* child = element.child(name);
    return child != nullptr ? child->text : fallback;
}

// Decimal with leading blanks and a sign, trailing characters ignored; the default for no
// number or one beyond 32 bits.
int32_t parseLatencyOffset(const XmlElement& gateway) {
    const XmlElement* latency = gateway.child("latency");
    if (latency == nullptr) return kDefaultLatencyOffset;
    const char* text = latency->text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return kDefaultLatencyOffset;
    }
    return static_cast<int32_t>(value);
}

TargetConnectionParameters readGateway(const XmlElement& gateway) {
    TargetConnectionParameters target;
    target.gatewayEndpoint.ipAddress = childText(gateway, "ip-address");
    target.gatewayEndpoint.hostname = childText(gateway, "hostname");
    target.gatewayEndpoint.port = childText(gateway, "port");
    target.gatewayEndpoint.mode = kConnectionRelay;
    target.connectToken = childText(gateway, "connect-token");
    target.connectTag = childText(gateway, "connect-tag");
    target.group = childText(gateway, "group", kUnassignedGroup);
    target.latencyOffset = parseLatencyOffset(gateway);
    return target;
}

std::atomic<void (*)(void*, const std::string&)> g_probeHook{nullptr};
std::atomic<void*> g_probeHookContext{nullptr};

uint64_t nowMs() {
    return quil_rtos_clock_get_ms();
}

class HttpsGatewayNetwork final : public IGatewayNetwork {
public:
    HttpsGatewayNetwork(TagBinder bindTag, HttpClientFactory makeClient)
        : bindTag_(std::move(bindTag)), makeClient_(std::move(makeClient)) {}

    std::shared_ptr<IHttpClient> connect(const TargetConnectionParameters& target,
                                         int64_t timeoutMs, LocatingRun& run) override {
        const TagBinder bindWhileOpen = [&](const std::string& tag) {
            TagData data;
            if (!run.whileOpen([&] { data = bindTag_(tag); })) {
                throw std::runtime_error("the locating is over");
            }
            return data;
        };
        return connectGateway(target, timeoutMs, bindWhileOpen, makeClient_);
    }
    int64_t measureLatency(IHttpClient& connection, const TargetConnectionParameters& target,
                           logging::LoggerBase& logger) override {
        return measureGatewayLatency(connection, target, logger);
    }
    AddConnectionResult addConnection(IHttpClient& connection,
                                      const TargetConnectionParameters& target,
                                      logging::LoggerBase& logger) override {
        return sendAddConnection(connection, target, logger);
    }

private:
    TagBinder bindTag_;
    HttpClientFactory makeClient_;
};

// One gateway's probe: connect, measure, and an admit action sharing the connection.
TargetLocatorResult probeGateway(const TargetConnectionParameters& gateway,
                                 const std::string& providerName, bool exclusive,
                                 std::shared_ptr<logging::LoggerBase> logger,
                                 std::shared_ptr<IGatewayNetwork> network, LocatingRun& run) {
    TargetLocatorResult result;
    result.providerName = providerName;
    try {
        result.url = gateway.url() + "/add-connection";
        info(*logger, "Attempting gateway connection to : " + result.url);
        if (auto hook = g_probeHook.load()) hook(g_probeHookContext.load(), gateway.host());
        std::shared_ptr<IHttpClient> connection = network->connect(
            gateway, exclusive ? kExclusiveConnectTimeoutMs : kConnectTimeoutMs, run);
        if (!connection) {
            info(*logger, "Connection attempt to " + result.url + " failed");
            return result;
        }
        info(*logger, "Connection to " + result.url + " was successful");
        result.reachable = true;
        result.latency =
            network->measureLatency(*connection, gateway, *logger) + gateway.latencyOffset;
        result.admit = [gateway, logger, connection,
                        network]() -> std::optional<TargetConnectionParameters> {
            const AddConnectionResult answer =
                network->addConnection(*connection, gateway, *logger);
            if (answer.status != 200 || !answer.data) return std::nullopt;
            TargetConnectionParameters admitted = gateway;
            admitted.sessionEndpoint = *answer.data;
            admitted.sessionEndpoint->mode = kConnectionRelay;
            return admitted;
        };
    } catch (const std::exception& e) {
        error(*logger,
              std::string("Encountered error while attempting to find next available session "
                          "gateway: ") +
                  e.what());
    }
    return result;
}

}  // namespace

bool LocatingRun::whileOpen(const std::function<void()>& action) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    action();
    return true;
}

void LocatingRun::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

const XmlElement* XmlElement::child(std::string_view childName) const {
    for (const XmlElement& element : children) {
        if (element.name == childName) return &element;
    }
    return nullptr;
}

const std::string* XmlElement::attribute(std::string_view attributeName) const {
    for (const auto& [name, value] : attributes) {
        if (name == attributeName) return &value;
    }
    return nullptr;
}

std::vector<GatewayGroup> parseGatewayList(const XmlElement* gateways, bool keepDuplicates) {
    std::vector<GatewayGroup> groups;
    if (gateways == nullptr) return groups;
    if (const XmlElement* grouping = gateways->child("grouping")) {
        for (const XmlElement& group : grouping->children) {
            const std::string* id = group.attribute("id");
            if (group.name != "group" || id == nullptr) continue;
            const std::string* exclusive = group.attribute("exclusive");
            groups.push_back({*id, exclusive != nullptr && *exclusive == "true", {}});
        }
    }
    // The hosts each group holds so far, beside it: comparing each gateway with every one
    // before it made a list of thousands cost millions of host copies.
    std::vector<std::unordered_set<std::string>> hosts(groups.size());
    for (const XmlElement& element : gateways->children) {
        if (element.name != "gateway") continue;
        TargetConnectionParameters gateway = readGateway(element);
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const GatewayGroup& g) { return g.id == gateway.group; });
        if (group == groups.end()) {
            groups.push_back({gateway.group, false, {}});
            hosts.emplace_back();
            group = std::prev(groups.end());
        }
        const bool duplicate =
            !hosts[static_cast<size_t>(group - groups.begin())].insert(gateway.host()).second;
        if (keepDuplicates || !duplicate) group->gateways.push_back(std::move(gateway));
    }
    std::erase_if(groups, [](const GatewayGroup& g) { return g.gateways.empty(); });
    return groups;
}

std::shared_ptr<IGatewayNetwork> makeGatewayNetwork(TagBinder bindTag,
                                                    HttpClientFactory makeClient) {
    return std::make_shared<HttpsGatewayNetwork>(std::move(bindTag), std::move(makeClient));
}

// ---- gateway group provider ---------------------------------------------------------------

SessionGatewayListProvider::SessionGatewayListProvider(GatewayGroup group, bool asynchronous,
                                                       std::unique_ptr<logging::LoggerBase> logger,
                                                       std::shared_ptr<IGatewayNetwork> network)
    : logger_(std::move(logger)),
      name_("SessionGatewayListProvider[" + group.id + "]"),
      groupId_(std::move(group.id)),
      exclusive_(group.exclusive),
      gateways_(std::move(group.gateways)),
      asynchronous_(asynchronous),
      network_(std::move(network)) {
    if (gateways_.empty()) throw std::invalid_argument("Gateway list must not be empty");
}

SessionGatewayListProvider::~SessionGatewayListProvider() = default;

// The results of one round of probes; each probe fills its slot and then counts itself on
// the semaphore, which wakes the collector.
struct SessionGatewayListProvider::ProbeBoard {
    explicit ProbeBoard(size_t probes) : results(probes) {
        if (quil_rtos_sem_create(&finished, "gateway probes", 0) != QUIL_OK) {
            throw std::runtime_error("no semaphore for the gateway probes");
        }
    }
    ~ProbeBoard() { (void)quil_rtos_sem_delete(finished); }
    ProbeBoard(const ProbeBoard&) = delete;
    ProbeBoard& operator=(const ProbeBoard&) = delete;

    void fill(size_t index, TargetLocatorResult result) {
        {
            std::lock_guard lock(mutex);
            results[index] = std::move(result);
            done += 1;
        }
        (void)quil_rtos_sem_put(finished);
    }
    std::optional<TargetLocatorResult> take(size_t index) {
        std::lock_guard lock(mutex);
        return std::exchange(results[index], std::nullopt);
    }

    quil_rtos_sem finished = nullptr;
    mutable std::mutex mutex;
    std::vector<std::optional<TargetLocatorResult>> results;
    int done = 0;
};

std::future<std::vector<TargetLocatorResult>> SessionGatewayListProvider::getTargets(
    std::shared_ptr<LocatingRun> run) {
    pending_.clear();  // an unfinished launched probe of the last round is waited for here
    board_ = std::make_shared<ProbeBoard>(gateways_.size());
    const auto policy = asynchronous_ ? std::launch::async : std::launch::deferred;
    for (size_t i = 0; i < gateways_.size(); ++i) {
        std::shared_ptr<logging::LoggerBase> logger = logger_->spawn(-1);
        pending_.push_back(
            {i, std::async(policy, [board = board_, i, gateway = gateways_[i], name = name_,
                                    exclusive = exclusive_, logger = std::move(logger),
                                    network = network_, run] {
                 board->fill(i, probeGateway(gateway, name, exclusive, logger, network, *run));
             })});
    }
    return std::async(std::launch::deferred, [this] { return collectGatewayResults(); });
}

int SessionGatewayListProvider::finishedProbes() const {
    if (!board_) return 0;
    std::lock_guard lock(board_->mutex);
    return board_->done;
}

bool SessionGatewayListProvider::pollProbes(std::vector<TargetLocatorResult>& collected,
                                            bool stopAtReachable) {
    bool reachable = false;
    for (auto probe = pending_.begin(); probe != pending_.end();) {
        if (probe->task.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) {
            probe->task.wait();  // a deferred probe runs here, to its end
        }
        std::optional<TargetLocatorResult> result = board_->take(probe->index);
        if (!result) {
            ++probe;
            continue;
        }
        collected.push_back(std::move(*result));
        probe = pending_.erase(probe);
        if (collected.back().reachable) {
            reachable = true;
            if (stopAtReachable) break;
        }
    }
    return reachable;
}

std::vector<TargetLocatorResult> SessionGatewayListProvider::collectGatewayResults() {
    std::vector<TargetLocatorResult> collected;
    while (!pending_.empty() && !pollProbes(collected, true) && !pending_.empty()) {
        (void)quil_rtos_sem_get(board_->finished, kFirstReachablePollMs);
    }
    if (asynchronous_) {
        const uint64_t firstPassEnd = nowMs();
        while (!pending_.empty()) {
            pollProbes(collected, false);
            const uint64_t elapsed = nowMs() - firstPassEnd;
            if (pending_.empty() || elapsed > kGraceMs) break;
            if (quil_rtos_sem_get(board_->finished, static_cast<uint32_t>(kGraceMs - elapsed)) !=
                QUIL_OK) {
                pollProbes(collected, false);  // what finished as the grace ran out
                break;
            }
        }
    }
    std::erase_if(collected, [](const TargetLocatorResult& r) { return !r.reachable; });
    return collected;
}

// ---- direct bypass provider --------------------------------------------------------------

DirectConnectionProvider::DirectConnectionProvider(const std::string& connectToken,
                                                   bool asynchronous,
                                                   std::unique_ptr<logging::LoggerBase> logger,
                                                   std::shared_ptr<IGatewayNetwork> network)
    : logger_(std::move(logger)), asynchronous_(asynchronous), network_(std::move(network)) {
    const DirectTokenClaims claims = readDirectTokenClaims(connectToken);
    target_.gatewayEndpoint = {claims.ip, "", kDirectProbePort, "", kConnectionRelay};
    target_.sessionEndpoint = TargetEndpoint{claims.ip, "", claims.port, "", kConnectionDirect};
    target_.connectTag = claims.ctag;
    target_.group = kUnassignedGroup;
    target_.latencyOffset = kDefaultLatencyOffset;
}

std::future<std::vector<TargetLocatorResult>> DirectConnectionProvider::getTargets(
    std::shared_ptr<LocatingRun> run) {
    return std::async(asynchronous_ ? std::launch::async : std::launch::deferred,
                      [this, run = std::move(run)] { return probe(*run); });
}

std::vector<TargetLocatorResult> DirectConnectionProvider::probe(LocatingRun& run) {
    info(*logger_, "Attempting Direct Connect[bypass] for " + target_.url());
    if (!enabled_.load()) {
        info(*logger_, "Previous direct connect had failed, skipping retry");
        return {};
    }
    std::shared_ptr<IHttpClient> connection = network_->connect(target_, kConnectTimeoutMs, run);
    if (!connection) {
        info(*logger_, "Direct Connect[bypass] failed, disabling future attempts");
        enabled_.store(false);
        return {};
    }
    TargetLocatorResult result;
    result.providerName = std::string(getName());
    result.url = target_.url();
    result.reachable = true;
    result.latency =
        network_->measureLatency(*connection, target_, *logger_) + target_.latencyOffset;
    result.admit = [target = target_]() -> std::optional<TargetConnectionParameters> {
        return target;
    };
    info(*logger_, "Direct Connect[bypass] successful");
    std::vector<TargetLocatorResult> results;
    results.push_back(std::move(result));
    return results;
}

// ---- locator ---------------------------------------------------------------------------------

TargetLocator::TargetLocator(std::unique_ptr<logging::LoggerBase> logger,
                             std::vector<std::unique_ptr<ITargetProvider>> providers)
    : logger_(std::move(logger)), providers_(std::move(providers)) {
    std::string names;
    for (const auto& provider : providers_) {
        groups_.emplace_back(provider->getGroup());
        names += std::string(provider->getName()) + " ";
    }
    info(*logger_, "Target Locator created with providers: " + names);
}

std::vector<std::pair<std::string, TargetLocator::Filed>> TargetLocator::startProviders(
    const std::shared_ptr<LocatingRun>& run) {
    std::vector<std::pair<std::string, Filed>> filed;
    for (const auto& provider : providers_) {
        std::string group(provider->getGroup());
        Filed entry{std::string(provider->getName()), provider->isExclusive(),
                    provider->getTargets(run)};
        const bool known = std::any_of(filed.begin(), filed.end(),
                                       [&](const auto& f) { return f.first == group; });
        if (!known) filed.emplace_back(std::move(group), std::move(entry));
    }
    return filed;
}

std::vector<TargetLocatorResult> TargetLocator::locate(
    std::vector<std::pair<std::string, Filed>>& filed) {
    std::vector<TargetLocatorResult> candidates;
    std::vector<std::string> visited;
    for (const std::string& group : groups_) {
        if (std::find(visited.begin(), visited.end(), group) != visited.end()) continue;
        visited.push_back(group);
        auto entry = std::find_if(filed.begin(), filed.end(),
                                  [&](const auto& f) { return f.first == group; });
        if (entry == filed.end()) continue;
        Filed& provider = entry->second;
        std::vector<TargetLocatorResult> targets = provider.targets.get();
        std::erase_if(targets, [](const TargetLocatorResult& r) { return !r.reachable; });
        info(*logger_, "Provider " + provider.providerName + " has " +
                           std::to_string(targets.size()) + " available targets");
        if (targets.empty()) {
            info(*logger_, "Checking next provider since this one had no valid targets");
            continue;
        }
        std::move(targets.begin(), targets.end(), std::back_inserter(candidates));
        if (provider.exclusive) {
            info(*logger_, "This group is exclusive so ending target result search");
            break;
        }
        info(*logger_, "Checking next provider since this provider is not exclusive");
    }
    return candidates;
}

std::optional<TargetConnectionParameters> TargetLocator::addConnection(
    std::vector<TargetLocatorResult>& candidates) {
    for (TargetLocatorResult& candidate : candidates) {
        info(*logger_, "Sending add-connection to " + candidate.url);
        try {
            std::optional<TargetConnectionParameters> admitted =
                candidate.admit ? candidate.admit() : std::nullopt;
            if (admitted) {
                info(*logger_, "Target " + candidate.url + " is valid and selected");
                return admitted;
            }
            info(*logger_, "Target failed on add-connection");
        } catch (const std::exception& e) {
            error(*logger_, std::string("Error sending add-connection: ") + e.what());
        }
    }
    return std::nullopt;
}

std::optional<TargetConnectionParameters> TargetLocator::run() {
    const uint64_t start = nowMs();
    // Probes still under way when the run returns are over for good: the session sets the
    // result's tag next.
    const auto locating = std::make_shared<LocatingRun>();
    struct CloseOnReturn {
        LocatingRun& run;
        ~CloseOnReturn() { run.close(); }
    } closeOnReturn{*locating};
    std::vector<std::pair<std::string, Filed>> filed;
    try {
        filed = startProviders(locating);
    } catch (const std::system_error& e) {
        // No thread for a probe: the run ends as one that found no target, so the session
        // reports the failure as such; probes already launched go on to their end unused.
        error(*logger_, std::string("Failed to start the target providers: ") + e.what());
        return std::nullopt;
    }
    std::vector<TargetLocatorResult> candidates = locate(filed);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TargetLocatorResult& a, const TargetLocatorResult& b) {
                         return a.latency < b.latency;
                     });
    std::string order;
    for (const TargetLocatorResult& c : candidates) {
        order += c.url + ":" + std::to_string(c.latency) + ", ";
    }
    info(*logger_, "Ordered results: " + order);
    std::optional<TargetConnectionParameters> result = addConnection(candidates);
    info(*logger_,
         "TargetLocator checked all targets in " + std::to_string(nowMs() - start) + "ms");
    return result;
}

void targetLocatorTestSetProbeHook(void (*hook)(void* context, const std::string& host),
                                   void* context) {
    g_probeHookContext = context;
    g_probeHook = hook;
}

// ---- builder ---------------------------------------------------------------------------------

std::unique_ptr<TargetLocator> TargetLocatorBuilder::createTargetLocator(
    std::vector<GatewayGroup> groups) {
    if (!logger_) logger_ = logging::makeCoreLogger(QUIL_EVENT_CAT_MGMT_SESS);
    const bool asynchronous = asynchronous_.load();
    if (directBypass_.load() && !groups.empty() && !groups.front().gateways.empty()) {
        try {
            providers_.push_back(std::make_unique<DirectConnectionProvider>(
                groups.front().gateways.front().connectToken, asynchronous, logger_->spawn(-1),
                network_));
        } catch (const std::exception& e) {
            logger_->write(
                std::string("Failed to create target provider[DirectConnectionProvider]: ") +
                    e.what(),
                kLevelError, kFailure);
        }
    }
    for (GatewayGroup& group : groups) {
        try {
            providers_.push_back(std::make_unique<SessionGatewayListProvider>(
                std::move(group), asynchronous, logger_->spawn(-1), network_));
        } catch (const std::exception& e) {
            logger_->write(
                std::string("Failed to create target provider[SessionGatewayListProvider]: ") +
                    e.what(),
                kLevelError, kFailure);
        }
    }
    return std::make_unique<TargetLocator>(std::move(logger_), std::move(providers_));
}

}  // namespace vorna::transport
