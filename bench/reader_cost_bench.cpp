// What readers of outside text cost as their input grows, each fed the shape that costs it most.
// Each benchmark takes the input's size in bytes; a cost that grows ten times as fast as the
// input shows as a time per byte that grows with it.
//
//   build/bench/reader_cost_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "broker/api/region_response.h"
#include "broker/protocol/response_document.h"
#include "broker/protocol/vorna_log_lists.h"
#include "broker/runtime/broker_address.h"
#include "broker/transport/xml_logger.h"
#include "client/app/cmdline_options.h"
#include "client/app/connection_uri.h"
#include "client/app/platform_capabilities.h"

namespace {

std::string repeated(std::string_view unit, size_t bytes) {
    std::string text;
    while (text.size() + unit.size() <= bytes) text.append(unit);
    return text;
}

// Blanks before a character no address form allows: every split of the blanks is tried.
void BrokerAddressBlanks(benchmark::State& state) {
    const std::string address = repeated(" ", static_cast<size_t>(state.range(0)) - 1) + "?";
    for (auto _ : state) {
        std::string host, port, scheme;
        benchmark::DoNotOptimize(vorna::broker::parse_uri(address, host, port, scheme));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BrokerAddressBlanks)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);

void ClientAddressBlanks(benchmark::State& state) {
    const std::string address = repeated(" ", static_cast<size_t>(state.range(0)) - 1) + "?";
    vorna::logging::NOPLogger logger;
    for (auto _ : state) {
        std::string host, port, scheme;
        benchmark::DoNotOptimize(vorna::app::parseUri(address, host, port, scheme, logger));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ClientAddressBlanks)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048);

// A direct-form link of many short query items, as long as one argument may be.
void LinkQueryItems(benchmark::State& state) {
    const std::string rest = "h?" + repeated("u=1&", static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorna::cmdline::parseLegacyUri(rest, "--address", "--port"));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(LinkQueryItems)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 17);

// The same link refused (an item without a value), whose query values the parser hides.
void RefusedLinkQueryItems(benchmark::State& state) {
    const std::string link =
        "quillmar-vorna://h?" + repeated("&", static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        vorna::cmdline::OptionList options(std::vector<std::string>{"vorna_client_cli", link});
        benchmark::DoNotOptimize(options.parse());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RefusedLinkQueryItems)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 17);

// Many arguments the options do not know.
void ManyArguments(benchmark::State& state) {
    std::vector<std::string> arguments{"vorna_client_cli"};
    arguments.resize(static_cast<size_t>(state.range(0)) / 2, "-");
    for (auto _ : state) {
        vorna::cmdline::OptionList options(arguments);
        benchmark::DoNotOptimize(options.parse());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ManyArguments)->Arg(1 << 10)->Arg(1 << 13)->Arg(1 << 17);

// A broker answer of many empty elements deep down, rendered for the log line by line.
void BrokerAnswerLogLines(benchmark::State& state) {
    const std::string nest = repeated("<result>", 60 * 8);
    const std::string close = repeated("</result>", 60 * 9);
    const std::string answer = "<vorna-client>" + nest +
                               repeated("<a/>", static_cast<size_t>(state.range(0))) + close +
                               "</vorna-client>";
    auto document = vorna::broker::BrokerResponseDocument::parse(answer);
    if (!document) std::abort();
    const auto logger = vorna::broker::make_vorna_xml_logger();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            logger->render(static_cast<const rapidxml::xml_document<char>&>((*document)->root())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BrokerAnswerLogLines)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18)->Arg(1000000);

void BrokerAnswerParse(benchmark::State& state) {
    const std::string answer = "<vorna-client>" +
                               repeated("<a/>", static_cast<size_t>(state.range(0))) +
                               "</vorna-client>";
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorna::broker::BrokerResponseDocument::parse(answer));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BrokerAnswerParse)->Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 18)->Arg(1000000);

// A region table body of one array of many one-digit numbers, up to the body bound; the heap
// the tree takes is counted beside the time.
void RegionTableNumbers(benchmark::State& state) {
    const std::string body =
        "{\"a\":[" + repeated("1,", static_cast<size_t>(state.range(0)) - 10) + "1]}";
    size_t heap = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        vorna::broker::RegionResponseError error;
        auto tree = vorna::broker::parse_region_body(body, error);
        heap = mallinfo2().uordblks - before;
        benchmark::DoNotOptimize(tree);
    }
    state.counters["heap_per_byte"] = static_cast<double>(heap) / static_cast<double>(body.size());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RegionTableNumbers)->Arg(1 << 10)->Arg(1 << 14)->Arg(256 * 1024);

}  // namespace
