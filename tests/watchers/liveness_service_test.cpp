// The liveness monitor asking the emulated rental service (tools/fake_service.py, over HTTPS) about
// a token, while the service drops in the ways an outage looks from here: stopped (connections
// refused), behind a gateway that answers 503, or hanging past the client's time-out. The
// monitor's waits are its injected pause, here a real second; the outage ends during the second
// wait. No answer is never applied; the first answer is. A refusal is applied at once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/rental_service.h"
#include "support/service_fixture.h"
#include "watchers/watchers.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const json kScript = {{"tokens",
                       {{"tok",
                         {{"phones",
                           {testsupport::phone_row("127.0.0.1:40001"),
                            testsupport::phone_row("127.0.0.1:40002")}}}}}}};

const char* kind_name(const account::PhoneQuery& outcome) {
    switch (outcome.kind) {
        case account::PhoneQuery::Kind::DeviceList:
            return "device list";
        case account::PhoneQuery::Kind::NoPhones:
            return "no phones";
        case account::PhoneQuery::Kind::Refused:
            return "refused";
        case account::PhoneQuery::Kind::NoAnswer:
            return "no answer";
    }
    return "?";
}

// The monitor over the token "tok", against `service` through `client`. At each wait after no
// answer `during_wait` is called with the wait's number (1, 2, ...) after a real second; the
// first other wait, or the wait numbered `last_wait`, ends the monitor.
struct MonitorRun {
    std::vector<std::string> outcomes;  // the kind of each query's outcome, in order
    std::vector<std::string> applied;   // the kind of each applied answer, in order
    std::vector<long long> pauses;      // every wait asked for, in seconds
    std::chrono::milliseconds took{0};
};

MonitorRun run_monitor(const account::RentalService& client,
                       const std::function<void(int wait)>& during_wait, int last_wait = 100) {
    MonitorRun run;
    int waits = 0;
    watchers::LivenessHooks hooks;
    hooks.get_tokens = [] { return std::optional<std::vector<std::string>>({"tok"}); };
    hooks.query = [&](const std::string& token) {
        account::PhoneQuery outcome = client.phones(token);
        run.outcomes.push_back(kind_name(outcome));
        return outcome;
    };
    hooks.apply = [&](const std::string&, const account::PhoneQuery& answer) {
        run.applied.push_back(kind_name(answer));
        return answer.kind == account::PhoneQuery::Kind::Refused;
    };
    hooks.pause = [&](std::chrono::seconds wait) {
        run.pauses.push_back(wait.count());
        if (wait == watchers::kLivenessWait || wait == watchers::kLivenessAllFailedPause)
            return false;
        if (++waits >= last_wait) return false;
        std::this_thread::sleep_for(1s);
        during_wait(waits);
        return true;
    };
    const auto start = Clock::now();
    watchers::run_liveness_monitor(hooks);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return run;
}

TEST(LivenessAgainstTheService, OutageIsWaitedOutAndTheFirstAnswerApplied) {
    struct Case {
        const char* name;
        std::function<void(testsupport::FakeService&)> drop;
        std::function<void(testsupport::FakeService&)> back;
    };
    const Case cases[] = {
        {"service stopped, then started again on its port",
         [](testsupport::FakeService& s) { s.stop(); },
         [](testsupport::FakeService& s) { ASSERT_TRUE(s.restart()); }},
        {"a gateway answers 503",
         [](testsupport::FakeService& s) {
             json script = kScript;
             script["tokens"]["tok"]["fault"] = "status:503";
             s.set_script(script);
         },
         [](testsupport::FakeService& s) { s.set_script(kScript); }},
        {"the service hangs past the time-out",
         [](testsupport::FakeService& s) {
             json script = kScript;
             script["tokens"]["tok"]["fault"] = "hang";
             s.set_script(script);
         },
         [](testsupport::FakeService& s) { s.set_script(kScript); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeService service(kScript);
        ASSERT_NE(service.port(), 0);
        const account::RentalService client(service.config(800ms, 800ms));
        ASSERT_TRUE(client.phones("tok").is_device_list()) << "the service works before the drop";

        c.drop(service);
        const MonitorRun run = run_monitor(client, [&](int wait) {
            if (wait == 2) c.back(service);
        });
        std::cerr << c.name << ": " << run.took.count() << " ms, outcomes";
        for (const auto& o : run.outcomes) std::cerr << " [" << o << "]";
        std::cerr << "\n";
        EXPECT_EQ(run.outcomes,
                  (std::vector<std::string>{"no answer", "no answer", "device list"}));
        EXPECT_EQ(run.applied, std::vector<std::string>{"device list"});
        EXPECT_EQ(run.pauses, (std::vector<long long>{20, 40, 18000}));
        EXPECT_GE(run.took, 2s);
    }
}

// A refusal is applied at once; an outage that lasts is asked about less and less often and
// never applied.
TEST(LivenessAgainstTheService, RefusalIsAppliedAtOnceAndALastingOutageNever) {
    {
        SCOPED_TRACE("refused");
        testsupport::FakeService service(json{{"tokens", json::object()}});  // knows no token
        ASSERT_NE(service.port(), 0);
        const account::RentalService client(service.config(800ms, 800ms));
        const MonitorRun run = run_monitor(client, [](int) {});
        EXPECT_EQ(run.outcomes, std::vector<std::string>{"refused"});
        EXPECT_EQ(run.applied, std::vector<std::string>{"refused"});
        EXPECT_EQ(run.pauses, std::vector<long long>{60});  // the pass's pause, no retry
        EXPECT_LT(run.took, 2s);
    }
    {
        SCOPED_TRACE("down for good");
        testsupport::FakeService service(kScript);
        ASSERT_NE(service.port(), 0);
        const account::RentalService client(service.config(800ms, 800ms));
        service.stop();
        const MonitorRun run = run_monitor(
            client, [](int) {}, 4);
        EXPECT_EQ(run.outcomes, std::vector<std::string>(4, "no answer"));
        EXPECT_TRUE(run.applied.empty());
        EXPECT_EQ(run.pauses, (std::vector<long long>{20, 40, 80, 160}));
    }
}

}  // namespace
