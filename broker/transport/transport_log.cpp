#include "broker/transport/transport_log.h"

#include <mutex>

namespace broker_link {
namespace {

struct SinkSlot {
    std::mutex mutex;
    TransportLogSink sink = nullptr;
    void* context = nullptr;
};

SinkSlot& slot() {
    static SinkSlot instance;
    return instance;
}

void forward(int level, int32_t code, const char* format, va_list args) {
    TransportLogSink sink;
    void* context;
    {
        std::lock_guard lock(slot().mutex);
        sink = slot().sink;
        context = slot().context;
    }
    if (sink != nullptr) {
        sink(context, 0, level, code, format, args);
    }
}

}  // namespace

void transport_log(int level, int32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    forward(level, code, format, args);
    va_end(args);
}

void transport_log_text(int level, int32_t code, const std::string& text) {
    transport_log(level, code, "%s", text.c_str());
}

void set_transport_log_sink(TransportLogSink sink, void* context) {
    std::lock_guard lock(slot().mutex);
    slot().sink = sink;
    slot().context = context;
}

}  // namespace broker_link

#include <cstdlib>

namespace broker_link {
void transport_assert_fail(const char* function, int line) {
    transport_log(kLogCritical, kLogCodeFailure,
                  "============ Broker Assert in function %s at line number %d. ============", function, line);
    std::abort();
}
}  // namespace broker_link
