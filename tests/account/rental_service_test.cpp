/*
 * Runs the rental service client over HTTPS against a fake service in the same process and checks
 * what every scripted reply or failure turns into. A phone query ends as a device list, no phones,
 * refused or no answer; days and notice end as a JSON value or nothing. The fake picks its reply
 * by the token in the request, from a JSON script whose entries hold the content and, where
 * wanted, a fault. One fake serves the whole fixture, and script and request log are reset before
 * each test, so a test may replace the one and count the other. The certificate tests start fakes
 * of their own, and the tests after them check configuration, reply handling and text form without
 * a network.
 */
#include "account/rental_service.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/system.h"
#include "support/diag_capture.h"
#include "support/service_fixture.h"

namespace {

using account::json;
using account::PhoneQuery;
using account::RentalService;
using namespace std::chrono_literals;

// Sent by the fake and compared whole with the client's reply. The expiry 1700000000 is a JSON
// number, not a text: the diagnostic line test looks for it between commas, without quotes.
const json kRows = json::array({
    testsupport::phone_row("127.0.0.1:5601", "SM", "-A52", "#1", 1700000000, "ON"),
    json::array({"only", "three", "elements"}),  // malformed rows are passed through as they are
});

// Builds the script afresh at every call, so a test that sets another script leaves nothing behind
// for the next. Under "tokens", "phones" feeds the phone query and "days" the days query, while
// "days_row" gives the whole days row and so allows rows of the wrong shape. A token with no entry
// here is answered without "data".
json suite_script() {
    json tokens = {
        {"good", {{"phones", kRows}, {"days", 12}}},
        {"a&b c", {{"phones", json::array({json::array({"amp"})})}, {"days", 1}}},
        {"x+y%z", {{"phones", json::array({json::array({"plus"})})}, {"days", 2}}},
        {"t\xC3\xAAn = \xE2\x82\xAC",
         {{"phones", json::array({json::array({"utf8"})})}, {"days", 3}}},
        {"", {{"phones", json::array({json::array({"empty token"})})}, {"days", 4}}},
        {"tiny", {{"phones", json::array({json::array({"x"})})}}},  // body: {"data": [["x"]]}
        {"empty", {{"phones", json::array()}, {"days", 0}}},
        {"days-text", {{"days", "7"}}},
        {"days-negative", {{"days", -1}}},
        {"days-short-row", {{"days_row", json::array({"t", 5})}}},
        {"days-long-row", {{"days_row", json::array({"t", 9, "ok", "extra"})}}},
        {"days-row-not-array", {{"days_row", "t,5,ok"}}},
        {"slow-in-time", {{"phones", kRows}, {"days", 5}, {"fault", "slow:0.2"}}},
    };
    // These entries carry the same good rows and days, so an outcome that differs from that of
    // "good" comes from the fault alone. The token is the fault's name with a prefix: "status:502"
    // is asked for as "fault-status:502".
    for (const char* fault :
         {"html", "empty_data", "array", "no_data", "data_not_array", "data_string", "bad_utf8",
          "drop", "hang", "status:502", "status:503", "status:404"})
        tokens[std::string("fault-") + fault] = {{"phones", kRows}, {"days", 5}, {"fault", fault}};
    // The text is given in UTF-8 whatever the charset, which lets the test expect the same text
    // back. A null argument leaves its key out of the entry; it must not reach the JSON value,
    // since a string cannot be built from a null pointer.
    const auto text_reply = [](const char* charset, const char* text,
                               const char* content_type = nullptr) {
        json entry = {{"phones", json::array({json::array({text})})}};
        if (charset != nullptr) entry["charset"] = charset;
        if (content_type != nullptr) entry["content_type"] = content_type;
        return entry;
    };
    tokens["cs-none"] = text_reply(nullptr, "\xC3\xA9t\xC3\xA9");
    tokens["cs-utf8"] = text_reply("utf-8", "\xC3\xA9t\xC3\xA9");
    tokens["cs-ascii"] = text_reply("us-ascii", "plain");
    tokens["cs-latin1"] = text_reply("iso-8859-1", "\xC3\xA9t\xC3\xA9");
    // The header has a capital in "Charset" and quotes around the value, both of which HTTP
    // allows, so the client must find the charset regardless of case and strip the quotes.
    tokens["cs-latin1-quoted"] =
        text_reply("iso-8859-1", "caf\xC3\xA9", "application/json; Charset=\"ISO-8859-1\"");
    // The euro sign and the curly quotes are the bytes 80, 93 and 94 in windows-1252 but control
    // characters in ISO-8859-1, so a client that took the one charset for the other would fail
    // here.
    tokens["cs-cp1252"] =
        text_reply("windows-1252", "\xE2\x82\xAC \xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D");
    // With a charset the client does not know, the body is read as UTF-8 and the query still
    // succeeds.
    tokens["cs-unknown"] = text_reply(nullptr, "\xC3\xA9", "application/json; charset=x-unknown");
    // The explicit length keeps the NUL, where a string built from the bare literal would end: 16
    // bytes of complete JSON, the NUL and three bytes after it.
    tokens["nul-tail"] = {{"body", std::string("{\"data\":[[\"x\"]]}\0tail", 20)}};
    return {{"tokens", tokens}, {"notice", "Xin ch\xC3\xA0o"}};
}

// The fake is static because the suite's set-up and tear-down are static functions; the fixture
// owns it from the first test to the last. The tests share its script and request log, so they
// cannot run at the same time within one process.
class RentalServiceTest : public testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new testsupport::FakeService(suite_script()); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        // Port 0 is nothing a client could connect to. A failed ASSERT in SetUp keeps the test
        // body from running, so the test stops here and not with a misleading outcome.
        ASSERT_NE(service_->port(), 0);
        service_->set_script(suite_script());
        service_->clear_requests();
    }

    // The configuration comes from the running fake, as only that knows its port. The default
    // bound of 5 s leaves ample room for the replies delayed by 0.2 s; the time-out test passes a
    // shorter one.
    static RentalService client(std::chrono::milliseconds total = 5s) {
        return RentalService(service_->config(total));
    }

    static testsupport::FakeService* service_;
};
testsupport::FakeService* RentalServiceTest::service_ = nullptr;

// A 127.0.0.1 port where nothing listens.
int closed_port() {
    // Binding to port 0 lets the system choose a free port. The acceptor closes when the function
    // returns, so a connection to that port is then refused.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

const PhoneQuery kNoPhones = PhoneQuery::no_phones();
const PhoneQuery kRefused = PhoneQuery::refused();
const PhoneQuery kNoAnswer = PhoneQuery::no_answer();
PhoneQuery device_list(json reply) { return PhoneQuery::device_list(std::move(reply)); }

TEST_F(RentalServiceTest, PhoneListOutcomes) {
    struct Case {
        const char* token;
        PhoneQuery outcome;
    };
    // An object with "data" is a device list even when "data" is an object or a text; only an
    // empty array means no phones. Whether the rows can be used is decided later, by
    // usable_phones, which finds none in such a reply.
    const Case cases[] = {
        {"good", device_list({{"data", kRows}})},
        {"slow-in-time", device_list({{"data", kRows}})},
        {"empty", kNoPhones},
        {"fault-empty_data", kNoPhones},
        {"fault-data_not_array", device_list({{"data", {{"phone", "not a list"}}}})},
        {"fault-data_string", device_list({{"data", "not a list"}})},
        // The service answered, and not with a device list: refused.
        {"unknown-token", kRefused},  // answered without "data"
        {"fault-no_data", kRefused},
        {"fault-array", kRefused},
        {"fault-bad_utf8", kRefused},
        {"fault-status:404", kRefused},
        {"nul-tail", kRefused},  // a device list, then a NUL and more bytes
        // No answer from the service itself: a server error page, a connection closed unanswered.
        {"fault-html", kNoAnswer},
        {"fault-status:502", kNoAnswer},
        {"fault-status:503", kNoAnswer},
        {"fault-drop", kNoAnswer},
    };
    const RentalService service = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(service.phones(c.token), c.outcome);
    }
}

TEST_F(RentalServiceTest, PhoneListReplyIsWrittenAsOneDiagnosticLine) {
    {
        // Each block has a capture of its own, so the lines of one query are not counted with
        // those of another.
        testsupport::DiagCapture diag;
        const PhoneQuery outcome = client().phones("good");
        ASSERT_TRUE(outcome.is_device_list());
        // The line is the parsed reply written out again, not the bytes received: the service puts
        // a blank after a colon, and the line has none.
        EXPECT_EQ(diag.lines(), std::vector<std::string>({outcome.reply.dump()}));
        // Must be an ASSERT: the next line indexes the first element, which does not exist if
        // nothing was written.
        ASSERT_EQ(diag.lines().size(), 1u);
        EXPECT_NE(diag.lines()[0].find(",1700000000,"), std::string::npos);
    }
    {
        testsupport::DiagCapture diag;
        EXPECT_EQ(client().phones("empty"), kNoPhones);
        EXPECT_EQ(diag.lines(), std::vector<std::string>({R"({"data":[]})"}));
    }
    {
        testsupport::DiagCapture diag;
        EXPECT_EQ(client().phones("fault-html"), kNoAnswer);
        // An HTML page is not JSON, and only a body that parses is written to the diagnostics.
        EXPECT_TRUE(diag.lines().empty());
    }
}

TEST_F(RentalServiceTest, RemainingDaysOutcomes) {
    struct Case {
        const char* token;
        std::optional<json> days;
    };
    // The days are the second element of a row that needs at least three: ["t",9,"ok","extra"]
    // gives 9, while ["t",5] gives nothing. The value is handed on as it came, so "7" stays a text
    // and -1 stays negative; judging it is left to the caller. Unlike a phone query, this one does
    // not tell a refused token from a service that did not answer.
    const Case cases[] = {
        {"good", json(12)},
        {"days-text", json("7")},
        {"days-negative", json(-1)},
        {"days-long-row", json(9)},
        {"slow-in-time", json(5)},
        {"days-short-row", std::nullopt},
        {"days-row-not-array", std::nullopt},
        {"unknown-token", std::nullopt},
        {"fault-empty_data", std::nullopt},
        {"fault-data_not_array", std::nullopt},
        {"fault-data_string", std::nullopt},
        {"fault-no_data", std::nullopt},
        {"fault-array", std::nullopt},
        {"fault-html", std::nullopt},
        {"fault-bad_utf8", std::nullopt},
        {"fault-drop", std::nullopt},
    };
    const RentalService service = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(service.days_left(c.token), c.days);
    }
}

TEST_F(RentalServiceTest, NoticeOutcomes) {
    struct Case {
        const char* name;
        json script;
        std::optional<json> notice;
    };
    // The notice is "content" of the first element of "data", of whatever JSON type. A null
    // content is a value, json(nullptr), and differs from std::nullopt, which stands for a
    // failure.
    const Case cases[] = {
        {"text", {{"notice", "Xin ch\xC3\xA0o"}}, json("Xin ch\xC3\xA0o")},
        {"number", {{"notice", 42}}, json(42)},
        {"null content", {{"notice", nullptr}}, json(nullptr)},
        {"slow", {{"notice", "late"}, {"notice_fault", "slow:0.2"}}, json("late")},
        {"no content", {{"notice_row", {{"title", "x"}}}}, std::nullopt},
        {"first not object", {{"notice_row", "content"}}, std::nullopt},
        {"empty data", {{"notice", "x"}, {"notice_fault", "empty_data"}}, std::nullopt},
        {"data not array", {{"notice", "x"}, {"notice_fault", "data_not_array"}}, std::nullopt},
        {"no data", {{"notice", "x"}, {"notice_fault", "no_data"}}, std::nullopt},
        {"array", {{"notice", "x"}, {"notice_fault", "array"}}, std::nullopt},
        {"html", {{"notice", "x"}, {"notice_fault", "html"}}, std::nullopt},
        {"drop", {{"notice", "x"}, {"notice_fault", "drop"}}, std::nullopt},
        {"default fault", {{"notice", "x"}, {"default_fault", "html"}}, std::nullopt},
    };
    const RentalService service = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the script while the client lives on; the next request is answered from the new
        // one.
        service_->set_script(c.script);
        EXPECT_EQ(service.notice(), c.notice);
    }
}

TEST_F(RentalServiceTest, RequestFormAndTokensArriveIntact) {
    const RentalService service = client();
    struct Case {
        std::string token;
        std::string encoded;
        int days;
    };
    // In form encoding a blank becomes "+", so a real plus must be sent as %2B or "x+y%z" would
    // arrive with a blank in it; an "&" left as it is would end the field after "a". Other
    // characters go byte by byte: "ê" is C3 AA in UTF-8 and becomes %C3%AA. An empty token is
    // still sent, as a field without a value.
    const Case cases[] = {
        {"a&b c", "a%26b+c", 1},
        {"x+y%z", "x%2By%25z", 2},
        {"t\xC3\xAAn = \xE2\x82\xAC", "t%C3%AAn+%3D+%E2%82%AC", 3},
        {"", "", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        // Cleared for each token, so that requests 0 and 1 below are this token's phone query and
        // days query, in the order of the calls.
        service_->clear_requests();
        EXPECT_TRUE(service.phones(c.token).is_device_list());
        // The four tokens have different days, so the right number shows that the service looked
        // up this token and no other.
        EXPECT_EQ(service.days_left(c.token), json(c.days));
        const auto requests = service_->requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].body, "t=api-get-maythue&tokensite=" + c.encoded);
        EXPECT_EQ(requests[1].body, "t=api-get-ngay&tokensite=" + c.encoded);
        // Checks the token after decoding as well. The default "?" is none of the tokens, so a
        // missing field fails even for the empty token.
        for (const auto& request : requests)
            EXPECT_EQ(request.form.value("tokensite", "?"), c.token);
    }

    // The notice belongs to no account: its request carries no token field.
    service_->clear_requests();
    EXPECT_TRUE(service.notice().has_value());
    const auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "t=api-get-thongbao");
}

TEST_F(RentalServiceTest, RequestLineAndHeaders) {
    client().phones("good");
    const auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/Q7_modun/modun_post.php");
    // Counted, because a second Content-Type next to the wanted one would go unnoticed if only its
    // value were compared.
    EXPECT_EQ(request.header_count("Content-Type"), 1);
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    // With an Expect header the client would hold the body back until the server sent an interim
    // reply, or until it gave up waiting.
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    EXPECT_EQ(request.header("Host"),
              testsupport::FakeService::host() + ":" + std::to_string(service_->port()));
}

// The body is turned into UTF-8 before it is parsed. In ISO-8859-1 "é" is the single byte E9,
// which the parser would reject as invalid UTF-8, and the token would then count as refused.
TEST_F(RentalServiceTest, ReplyCharsetIsHonoured) {
    struct Case {
        const char* token;
        const char* text;  // as UTF-8
    };
    const Case cases[] = {
        {"cs-none", "\xC3\xA9t\xC3\xA9"},
        {"cs-utf8", "\xC3\xA9t\xC3\xA9"},
        {"cs-ascii", "plain"},
        {"cs-latin1", "\xC3\xA9t\xC3\xA9"},
        {"cs-latin1-quoted", "caf\xC3\xA9"},
        {"cs-cp1252", "\xE2\x82\xAC \xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"cs-unknown", "\xC3\xA9"},
    };
    const RentalService service = client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(service.phones(c.token),
                  device_list({{"data", json::array({json::array({c.text})})}}));
    }
}

// A reply over the bound was an answer all the same: the token is refused.
TEST_F(RentalServiceTest, ReplyBodyOverTheBoundIsAFailure) {
    account::ServiceConfig config = service_->config();
    const std::string body = R"({"data": [["x"]]})";  // exactly what the service sends for "tiny"
    // The bound is inclusive: the body has 17 bytes, so a bound of 17 lets it through and 16
    // refuses it.
    config.max_body = body.size();
    EXPECT_EQ(RentalService(config).phones("tiny"), device_list(json::parse(body)));
    config.max_body = body.size() - 1;
    EXPECT_EQ(RentalService(config).phones("tiny"), kRefused);
    // The bound applies to each reply by itself: the device list of "good" is longer than 64
    // bytes, its days reply is not.
    config.max_body = 64;
    EXPECT_EQ(RentalService(config).phones("good"), kRefused);
    EXPECT_EQ(RentalService(config).days_left("good"), json(12));  // a short reply still fits
}

TEST_F(RentalServiceTest, TimeOutIsHonoured) {
    const RentalService service = client(300ms);
    service_->set_script(
        {{"tokens", {{"hang", {{"fault", "hang"}}}, {"slow", {{"fault", "slow:3"}}}}},
         {"notice_fault", "hang"}});
    // Each call ends after its 0.3 s bound: far before the 3 s and 120 s the service would take.
    const auto bounded = [](auto&& call) {
        // The steady clock is not moved by changes to the system time. The limit of 2 s lies well
        // above the 0.3 s bound, for slow machines, and still below the 3 s of the slower reply.
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start < 2s;
    };
    EXPECT_TRUE(bounded([&] { EXPECT_EQ(service.phones("hang"), kNoAnswer); }));
    EXPECT_TRUE(bounded([&] { EXPECT_EQ(service.phones("slow"), kNoAnswer); }));
    EXPECT_TRUE(bounded([&] { EXPECT_EQ(service.days_left("hang"), std::nullopt); }));
    EXPECT_TRUE(bounded([&] { EXPECT_EQ(service.notice(), std::nullopt); }));
    // Four calls, four requests: a query that timed out is not sent again, and the same client can
    // still send the next one.
    EXPECT_EQ(service_->requests().size(), 4u);
}

TEST_F(RentalServiceTest, RefusedConnectionIsAFailure) {
    account::ServiceConfig config = service_->config();
    // Only the port differs from the running fake's address, so the closed port is what makes the
    // queries fail.
    config.base_url =
        "https://" + testsupport::FakeService::host() + ":" + std::to_string(closed_port());
    const RentalService service(config);
    // A refused connection is no answer, not a refused token: the service never got to judge the
    // token.
    EXPECT_EQ(service.phones("good"), kNoAnswer);
    EXPECT_EQ(service.days_left("good"), std::nullopt);
    EXPECT_EQ(service.notice(), std::nullopt);
}

TEST_F(RentalServiceTest, WithoutCaFileOnlyTheSystemsAuthoritiesAreTrusted) {
    if (testsupport::running_under_wine())
        GTEST_SKIP() << "Wine's Schannel without a CA file verifies no certificate at all";
    account::ServiceConfig config = service_->config();
    config.ca_file.clear();  // the test CA is not among the system's
    EXPECT_EQ(RentalService(config).phones("good"), kNoAnswer);  // TLS fails: no answer
    // The certificate is checked before the request is sent, so the token does not leave the
    // client.
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(RentalServiceTest, QueriesFromManyThreadsAtOnce) {
    if (testsupport::running_under_wine())
        GTEST_SKIP() << "Wine's Schannel used from several threads at once fails handshakes "
                        "(SEC_E_INTERNAL_ERROR) and has crashed in secur32";
    // The threads only count mismatches; the assertion is made once, in the test's own thread,
    // after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong] {
            // One client per thread, so this covers clients working side by side and says nothing
            // about one client shared by several threads.
            const RentalService service = client();
            for (int i = 0; i < 3; ++i) {
                if (service.phones("good") != device_list({{"data", kRows}})) ++wrong;
                if (service.days_left("a&b c") != json(1)) ++wrong;
                if (service.notice() != json("Xin ch\xC3\xA0o")) ++wrong;
            }
        });
    }
    // Needed before the count is read, and before the test returns: the threads refer to a local
    // variable, and destroying a thread that was not joined ends the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Certificate checks: each service presents a certificate the client must refuse, so no request
// reaches it.
class RefusedCertificate : public testing::TestWithParam<testsupport::ServiceCert> {};

TEST_P(RefusedCertificate, GivesTheFailureOutcome) {
    // The certificate is chosen when the fake is constructed, so the shared one cannot be used;
    // this one lasts for a single test.
    testsupport::FakeService service(suite_script(), GetParam());
    ASSERT_NE(service.port(), 0);
    const RentalService client(service.config());
    EXPECT_EQ(client.phones("good"), kNoAnswer);
    EXPECT_EQ(client.days_left("good"), std::nullopt);
    EXPECT_EQ(client.notice(), std::nullopt);
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certs, RefusedCertificate,
                         testing::Values(testsupport::ServiceCert::Untrusted,
                                         testsupport::ServiceCert::WrongHost),
                         [](const testing::TestParamInfo<testsupport::ServiceCert>& info) {
                             // Gives the tests readable names instead of indexes. A further
                             // certificate must get its own name here: it would otherwise also be
                             // called "WrongHost", and GoogleTest rejects duplicate names.
                             return info.param == testsupport::ServiceCert::Untrusted ? "Untrusted"
                                                                                      : "WrongHost";
                         });

TEST(ServiceConfig, EnvironmentReplacesOriginAndTrustedCertificates) {
    // The variables may be set in the environment the tests are started from, so they are removed
    // before the defaults are checked.
    testsupport::unset_environment_variable("MORVENTA_SERVICE_URL");
    testsupport::unset_environment_variable("MORVENTA_CA_FILE");
    account::ServiceConfig config = account::service_config_from_environment();
    EXPECT_EQ(config.base_url, account::kDefaultServiceUrl);
    EXPECT_EQ(config.ca_file, "");
    EXPECT_EQ(config.connect_timeout, 10s);
    EXPECT_EQ(config.total_timeout, 30s);
    // 1 << 20 is 1048576 bytes, or 1 MiB.
    EXPECT_EQ(config.max_body, 1u << 20);

    testsupport::set_environment_variable("MORVENTA_SERVICE_URL", "https://127.0.0.1:8443/");
    testsupport::set_environment_variable("MORVENTA_CA_FILE", "/tmp/ca.pem");
    config = account::service_config_from_environment();
    // The slash at the end is dropped, since the request path starts with one and the URL would
    // otherwise contain two in a row.
    EXPECT_EQ(config.base_url, "https://127.0.0.1:8443");
    EXPECT_EQ(config.ca_file, "/tmp/ca.pem");
    // The environment belongs to the whole process, so the values would reach later tests. The
    // checks above are EXPECTs, which go on after a failure, so this clean-up still runs.
    testsupport::unset_environment_variable("MORVENTA_SERVICE_URL");
    testsupport::unset_environment_variable("MORVENTA_CA_FILE");
}

// The reply handling without the network: only a body that is wholly one JSON text counts.
TEST(PhoneListOutcome, FromBodyAndContentType) {
    using namespace std::string_literals;
    // Gives {"data":[[1,"x"]]}. The 1 in front matters: a braced pair that begins with a text
    // would be taken as a key and its value, and the row would become an object.
    const PhoneQuery list = device_list({{"data", {{1, "x"}}}});
    struct Case {
        const char* what;
        std::string body;
        const char* content_type;
        PhoneQuery outcome;
        bool shown;  // handed to show_reply
    };
    const Case cases[] = {
        {"device list", R"({"data":[[1,"x"]]})", "application/json", list, true},
        {"blanks around it", " \r\n{\"data\":[[1,\"x\"]]}\n ", "", list, true},
        {"NUL after it", "{\"data\":[[1,\"x\"]]}\0{\"tail\":1}"s, "", kRefused, false},
        {"NUL after an empty list", "{\"data\":[]}\0"s, "", kRefused, false},
        {"NUL inside a string", "{\"data\":[[1,\"x\0\"]]}"s, "", kRefused, false},
        {"escaped NUL is text", R"({"data":[[1,"x\u0000"]]})", "",
         device_list({{"data", {{1, "x"s + '\0'}}}}), true},
        {"more after it", R"({"data":[[1,"x"]]} {})", "", kRefused, false},
        {"cut short", R"({"data":[[1,"x"]])", "", kRefused, false},
        {"empty body", "", "", kRefused, false},
        {"empty list", R"({"data":[]})", "", kNoPhones, true},
        {"no data", R"({"error":"token"})", "", kRefused, true},
        {"not an object", R"([{"data":[]}])", "", kRefused, true},
        {"latin-1 by its charset", "{\"data\":[[1,\"\xE9\"]]}",
         "application/json; charset=ISO-8859-1", device_list({{"data", {{1, "\xC3\xA9"}}}}), true},
        {"invalid UTF-8", "{\"data\":[[1,\"\xE9\"]]}", "application/json", kRefused, false},
        {"512 deep", std::string(512, '[') + std::string(512, ']'), "", kRefused, true},
        {"513 deep", std::string(513, '[') + std::string(513, ']'), "", kRefused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> shown;
        const PhoneQuery outcome = account::phone_list_outcome(
            c.body, c.content_type, 200, [&](const std::string& text) { shown.push_back(text); });
        EXPECT_EQ(outcome, c.outcome);
        ASSERT_EQ(shown.size(), c.shown ? 1u : 0u);
        if (c.shown && c.outcome.is_device_list()) {
            EXPECT_EQ(shown[0], c.outcome.reply.dump());
        }
        // A server in trouble has not answered; a device list is one whatever the status.
        const PhoneQuery at_503 = account::phone_list_outcome(c.body, c.content_type, 503);
        // The status changes only a refusal: an empty body is refused at 200 and no answer at 503,
        // while {"data":[]} means no phones at both.
        EXPECT_EQ(at_503, c.outcome == kRefused ? kNoAnswer : c.outcome);
    }
}

TEST(TextForm, Table) {
    struct Case {
        json value;
        const char* text;
    };
    // A text by itself loses its quotes, but inside an array or object it keeps them. 3.0 keeps
    // its fraction and so stays distinct from the integer 3. Full notation ends between 1e14 and
    // 1e15, and between 0.0001 and 0.00001. For 36028981702557696.0 fifteen digits suffice:
    // doubles are 8 apart there, 36028981702557700 lies halfway to the next one, and the tie goes
    // to the even neighbour, which is the original.
    const Case cases[] = {
        {json::parse("1700000000"), "1700000000"},
        {json(1700000000), "1700000000"},
        {json::parse("-1"), "-1"},
        {json::parse("18446744073709551615"), "18446744073709551615"},
        {json::parse("2.5"), "2.5"},
        {json::parse("3.0"), "3.0"},
        {json::parse("0.1"), "0.1"},
        {json::parse("1e20"), "1e+20"},
        // The fewest digits that read back to the same double, in the JSON writer's layout.
        {json::parse("36028981702557696.0"), "3.60289817025577e+16"},
        {json::parse("9.2963e20"), "9.2963e+20"},
        {json::parse("-4822.1"), "-4822.1"},
        {json::parse("1e14"), "100000000000000.0"},
        {json::parse("1e15"), "1e+15"},
        {json::parse("0.0001"), "0.0001"},
        {json::parse("0.00001"), "1e-05"},
        {json::parse("-0.0"), "-0.0"},
        {json::parse("5e-324"), "5e-324"},
        {json::parse("1.390671161831346e-309"), "1.390671161831346e-309"},  // three-digit exponent
        {json::parse("1.7976931348623157e308"), "1.7976931348623157e+308"},
        {json("2"), "2"},
        {json(""), ""},
        {json("Xin ch\xC3\xA0o \"q\""), "Xin ch\xC3\xA0o \"q\""},
        {json(true), "true"},
        {json(nullptr), "null"},
        {json::parse(R"([1, "a", 2.5])"), R"([1,"a",2.5])"},
        {json::parse(R"({"k": 1700000000})"), R"({"k":1700000000})"},
    };
    for (const Case& c : cases) {
        // The trace uses the JSON form, which shows the quotes and so tells the text "2" from a
        // number and makes the empty text visible.
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(account::text_form(c.value), c.text);
    }
}

}  // namespace
