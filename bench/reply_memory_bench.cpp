// reply_memory_bench: the peak resident memory of one phone-list query (RentalService::phones)
// against the emulated rental service over HTTPS on 127.0.0.1, for compact reply bodies that fill
// the client's body bound with the row shapes that cost the most memory per byte, and a real list
// of 200 phones. Each query runs in a fresh child process (this program with --query-child), so
// that its peak is its own: the figure is the child's peak less what it held before the query
// (after one small query had loaded the TLS libraries).
//
// Run: build/<dir>/bench/reply_memory_bench (or scripts/bench.sh --part reply-memory)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "account/rental_service.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "support/service_fixture.h"

namespace {

using json = nlohmann::json;

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kPreviousBound = 16 * kMiB;

// One query in this process; prints "result <before> <peak> <outcome>" as its last line.
int query_child(int argc, char** argv) {
    if (argc < 6) return 2;
    account::ServiceConfig config;
    config.base_url = argv[2];
    config.ca_file = argv[3];
    config.max_body = std::stoull(argv[4]);
    config.total_timeout = std::chrono::seconds(300);
    const std::string token = argv[5];
    account::RentalService service(config);
    service.phones("warm-up");  // loads and sets up TLS before the baseline
    const std::uint64_t before = platform::peak_resident_memory_bytes();
    const account::PhoneQuery outcome = service.phones(token);
    const std::uint64_t peak = platform::peak_resident_memory_bytes();
    const char* kind = outcome.is_device_list() ? "list"
                       : outcome.is_failure()   ? "failure"
                                                : "no_phones";
    std::printf("\nresult %llu %llu %s\n", static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(peak), kind);
    return 0;
}

struct Measure {
    double mib = -1;  // the query's own peak, MiB; -1 when the child failed
    std::string outcome;
};

Measure measure(const testsupport::FakeService& service, std::size_t max_body) {
    const auto result = platform::run_process(
        platform::executable_path(),
        {"--query-child", service.url(), service.ca_file(), std::to_string(max_body), "big"},
        platform::Output::Capture, std::chrono::minutes(10));
    Measure m;
    const auto at = result.output.rfind("\nresult ");
    if (!result.started || at == std::string::npos) return m;
    unsigned long long before = 0, peak = 0;
    char kind[16] = {};
    if (std::sscanf(result.output.c_str() + at, "\nresult %llu %llu %15s", &before, &peak, kind) !=
        3)
        return m;
    m.mib = static_cast<double>(peak - before) / kMiB;
    m.outcome = kind;
    return m;
}

// A compact reply body {"data":[row,row,...]} with as many rows of one text as fit `bound`.
std::string body_filling(const std::string& row, std::size_t bound) {
    std::string body = "{\"data\":[";
    const std::size_t count = (bound - body.size() - 2 + 1) / (row.size() + 1);
    body.reserve(bound);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += row;
    }
    return body + "]}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--query-child") return query_child(argc, argv);

    const std::size_t bound = account::ServiceConfig{}.max_body;
    testsupport::FakeService service;
    if (service.port() == 0) {
        std::printf("reply_memory_bench: the emulated service did not start\n");
        return 1;
    }
    const std::string phone = testsupport::phone_row("127.0.0.1:5555", "Galaxy A52", "VN", "0017",
                                                     "2030-01-01 00:00:00", "ON")
                                  .dump();

    // Each shape's body for a bound, made only when measured.
    struct Shape {
        std::string name;
        std::function<std::string(std::size_t bound)> body;
    };
    const std::vector<Shape> shapes{
        {"200 real phone rows",
         [&](std::size_t) { return body_filling(phone, 11 + 200 * (phone.size() + 1)); }},
        {"real phone rows filling the bound",
         [&](std::size_t b) { return body_filling(phone, b); }},
        {"{} rows filling the bound", [](std::size_t b) { return body_filling("{}", b); }},
        {"[] rows filling the bound", [](std::size_t b) { return body_filling("[]", b); }},
        {"\"\" rows filling the bound", [](std::size_t b) { return body_filling("\"\"", b); }},
        {"0 rows filling the bound", [](std::size_t b) { return body_filling("0", b); }},
        {"one string filling the bound",
         [](std::size_t b) { return body_filling("\"" + std::string(b - 13, 'x') + "\"", b); }},
    };

    std::printf("reply_memory_bench: peak resident memory of one phone-list query, MiB\n");
    std::printf("  built-in body bound %zu bytes; previous bound %zu bytes\n", bound,
                kPreviousBound);
    std::printf("  %-36s %10s %22s %22s\n", "reply body", "bytes", "built-in bound",
                "previous bound");
    for (const Shape& shape : shapes) {
        const std::string body = shape.body(bound);
        service.set_script({{"tokens", {{"big", {{"body", body}}}}}});
        const Measure now = measure(service, bound);
        service.set_script({{"tokens", {{"big", {{"body", shape.body(kPreviousBound)}}}}}});
        const Measure prior = measure(service, kPreviousBound);
        auto cell = [](const Measure& m) {
            char text[64];
            if (m.mib < 0)
                std::snprintf(text, sizeof text, "failed");
            else
                std::snprintf(text, sizeof text, "%8.1f (%s)", m.mib, m.outcome.c_str());
            return std::string(text);
        };
        std::printf("  %-36s %10zu %22s %22s\n", shape.name.c_str(), body.size(), cell(now).c_str(),
                    cell(prior).c_str());
        std::fflush(stdout);
    }
    return 0;
}
