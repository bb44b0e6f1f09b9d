// reply_memory_bench: the peak resident memory of one phone-list query (RentalService::phones)
// against the emulated rental service over HTTPS on 127.0.0.1, for reply bodies that fill the
// client's body bound with the shapes that cost the most memory per byte, and a real list of 200
// phones. Each query runs in a fresh child process (this program with --query-child), so that its
// peak is its own: the figure is the child's peak less what it held before the query (after one
// small query had loaded the TLS libraries).
//
// Run: build/<dir>/bench/reply_memory_bench (or scripts/bench.sh --part reply-memory)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "account/rental_service.h"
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

// Rows of one shape, as many as fit a body of `bound` bytes in the service's JSON layout
// ({"data": [r, r, ...]}, ", " between elements).
json rows_filling(const json& row, std::size_t row_text_size, std::size_t bound) {
    const std::size_t count = (bound - 12) / (row_text_size + 2);
    return json(count, row);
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
    const json phone = testsupport::phone_row("127.0.0.1:5555", "Galaxy A52", "VN", "0017",
                                              "2030-01-01 00:00:00", "ON");
    // Python's layout of that row: ", " between elements.
    const std::size_t phone_size = phone.dump().size() + 2 * (phone.size() - 1);

    // Each shape's rows for a body bound, made only when measured (the largest take a few
    // hundred MiB here).
    struct Shape {
        std::string name;
        std::function<json(std::size_t bound)> rows;
    };
    const std::vector<Shape> shapes{
        {"200 real phone rows (~20 KB)", [&](std::size_t) { return json(200, phone); }},
        {"real phone rows filling the bound",
         [&](std::size_t b) { return rows_filling(phone, phone_size, b); }},
        {"{} rows filling the bound",
         [](std::size_t b) { return rows_filling(json::object(), 2, b); }},
        {"[] rows filling the bound",
         [](std::size_t b) { return rows_filling(json::array(), 2, b); }},
        {"\"\" rows filling the bound", [](std::size_t b) { return rows_filling("", 2, b); }},
        {"one string filling the bound",
         [](std::size_t b) { return json::array({std::string(b - 16, 'x')}); }},
    };

    std::printf("reply_memory_bench: peak resident memory of one phone-list query, MiB\n");
    std::printf("  built-in body bound %zu bytes; previous bound %zu bytes\n", bound,
                kPreviousBound);
    std::printf("  %-36s %22s %22s\n", "reply body", "built-in bound", "previous bound");
    for (const Shape& shape : shapes) {
        service.set_script({{"tokens", {{"big", {{"phones", shape.rows(bound)}}}}}});
        const Measure now = measure(service, bound);
        service.set_script({{"tokens", {{"big", {{"phones", shape.rows(kPreviousBound)}}}}}});
        const Measure prior = measure(service, kPreviousBound);
        auto cell = [](const Measure& m) {
            char text[64];
            if (m.mib < 0)
                std::snprintf(text, sizeof text, "failed");
            else
                std::snprintf(text, sizeof text, "%8.1f (%s)", m.mib, m.outcome.c_str());
            return std::string(text);
        };
        std::printf("  %-36s %22s %22s\n", shape.name.c_str(), cell(now).c_str(),
                    cell(prior).c_str());
        std::fflush(stdout);
    }
    return 0;
}
