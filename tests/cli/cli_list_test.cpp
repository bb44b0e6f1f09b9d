// morventa-cli's command line and `list`, run as a user runs it, against the emulated HTTPS
// rental service: the table, the JSON document, the exit statuses, tokens from standard input
// and from the file beside the program, usage errors, and no token in the clear anywhere.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "account/shown_token.h"
#include "cli_fixture.h"
#include "support/service_fixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::phone_row;

// Long enough that the shown form hides most of each.
const std::string kAlpha = "MV-alpha-7f3a9c21e8";
// This token is answered with an empty list of phones, which is an answer and not a failure.
const std::string kBeta = "MV-beta-0b44d2a917";
const std::string kGamma = "MV-gamma-c0ffee1234";  // refused
const std::string kDelta = "MV-delta-5e5e5e5e5e";  // the service fails: no answer

// Runs `list` against a service with one token for each outcome: phones, no phones, refused and no
// answer. SetUp starts the service, env() points the program at it, and list() writes the token
// file and runs the program to its end. Tests choose the outcomes by choosing tokens.
class ListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The two phones give their expiry in different forms, a date string and a bare number.
        // Both must come out as text, the number as its digits "1767225600".
        json script = {{"tokens",
                        {{kAlpha,
                          {{"phones",
                            {phone_row("10.1.0.1:5555", "Pixel", "Ạ", "1", "2030-01-01", "ON"),
                             phone_row("phone-two.example:40001", "Galaxy", "S22", "2",
                                       1767225600, "OFF")}}}},
                         {kBeta, {{"phones", json::array()}}},
                         // Refused with a reply that echoes the token: the reply's diagnostic
                         // line shows it masked.
                         {kGamma, {{"body", "{\"error\": \"unknown token " + kGamma + "\"}"}}},
                         {kDelta, {{"fault", "html"}}}}}};
        service_ = std::make_unique<testsupport::FakeService>(script);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // service to ask.
        ASSERT_NE(service_->port(), 0);
    }

    // Adds the service's settings to the folder's own environment. Without them a run would not be
    // directed to the emulated service.
    clitest::Environment env() const {
        clitest::Environment more;
        for (const auto& [name, value] : service_->environment()) more.emplace_back(name, value);
        return folder_.environment(more);
    }

    // Writes the tokens one per line, in the order given, and runs `list` on that file. Each call
    // overwrites tokens.txt, so a test may call it again with other tokens. Options in `extra`
    // follow the command and --tokens.
    clitest::Finished list(const std::vector<std::string>& tokens,
                           std::vector<std::string> extra = {}) {
        std::string text;
        for (const std::string& token : tokens) text += token + "\n";
        const std::string file = folder_.write_file("tokens.txt", text);
        std::vector<std::string> args = {"list", "--tokens", file};
        args.insert(args.end(), extra.begin(), extra.end());
        return clitest::run_cli(folder_, args, env());
    }

    // No token of the file shows in the clear on either stream.
    static void expect_no_clear_token(const clitest::Finished& run) {
        // All four tokens are looked for, also those a run did not use, so a test need not say
        // which ones it passed.
        for (const std::string& token : {kAlpha, kBeta, kGamma, kDelta}) {
            EXPECT_EQ(run.out.find(token), std::string::npos) << token << " on stdout:\n" << run.out;
            EXPECT_EQ(run.err.find(token), std::string::npos) << token << " on stderr:\n" << run.err;
        }
    }

    // googletest makes a new fixture object for each test, so each starts with an empty state
    // folder and without files left by another test.
    clitest::CliFolder folder_;
    std::unique_ptr<testsupport::FakeService> service_;
};

TEST_F(ListTest, TablePrintsEachPhoneAlignedThenEachTokenWithoutPhones) {
    const clitest::Finished run = list({kAlpha, kBeta, kGamma, kDelta});
    ASSERT_TRUE(run.exit_code) << run.err;
    // One token that is refused or unanswered is enough for status 1, though the phones of the
    // others are still printed.
    EXPECT_EQ(*run.exit_code, 1) << "a refused token and one without an answer";
    // The expected text is built with the program's own masking function. The assertion on `a`
    // below pins its form for kAlpha: the first four characters, an ellipsis and the last four.
    const std::string a = account::shown_token(kAlpha);
    const std::string b = account::shown_token(kBeta);
    const std::string g = account::shown_token(kGamma);
    const std::string d = account::shown_token(kDelta);
    // Columns padded by characters, not bytes: "Ạ" and "…" are several bytes each.
    ASSERT_EQ(a, "MV-a…21e8");
    // Each column is as wide as its longest cell plus two spaces. The shown token has 9
    // characters, so NAME starts after 11; "Galaxy-S22-2" has 12, so ENDPOINT starts 14 further
    // on; "phone-two.example:40001" has 23, which gives 25. Tokens without phones follow the table
    // in file order and take no part in the columns.
    const std::string expected =
        "TOKEN      NAME          ENDPOINT                 EXPIRY      STATUS\n" +
        a + "  Pixel-Ạ-1     10.1.0.1:5555            2030-01-01  ON\n" +
        a + "  Galaxy-S22-2  phone-two.example:40001  1767225600  OFF\n" +
        b + ": no phones\n" + g + ": refused by the service\n" + d +
        ": no answer from the service\n";
    EXPECT_EQ(run.out, expected);
    expect_no_clear_token(run);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(folder_.dir()) / "bin" /
                                        "MORVENTA.log"))
        << "the log beside the program, as the window's";
}

TEST_F(ListTest, JsonIsOneDocumentInFileOrderWithTheServicesStrings) {
    // The tokens stand in another order than in the table test, with those that fail between those
    // that answer, so a document grouped by outcome would not match.
    const clitest::Finished run = list({kDelta, kAlpha, kGamma, kBeta}, {"--json"});
    ASSERT_TRUE(run.exit_code) << run.err;
    EXPECT_EQ(*run.exit_code, 1);
    // The parser takes the whole text as one document and throws on anything before or after it,
    // so a stray message on standard output fails the test here.
    const json document = json::parse(run.out);
    // The comparison is by value: the order of keys within an object does not matter, but the
    // order of the tokens and of each token's phones does. Tokens without phones still carry an
    // empty "phones" array, so a reader need not test for the key.
    const json expected = {
        {"tokens",
         {{{"token", account::shown_token(kDelta)}, {"outcome", "no_answer"}, {"phones", json::array()}},
          {{"token", account::shown_token(kAlpha)},
           {"outcome", "phones"},
           {"phones",
            {{{"name", "Pixel-Ạ-1"}, {"endpoint", "10.1.0.1:5555"}, {"expiry", "2030-01-01"}, {"status", "ON"}},
             {{"name", "Galaxy-S22-2"},
              {"endpoint", "phone-two.example:40001"},
              {"expiry", "1767225600"},
              {"status", "OFF"}}}}},
          {{"token", account::shown_token(kGamma)}, {"outcome", "refused"}, {"phones", json::array()}},
          {{"token", account::shown_token(kBeta)}, {"outcome", "no_phones"}, {"phones", json::array()}}}}};
    EXPECT_EQ(document, expected) << document.dump(2);
    EXPECT_EQ(run.out.back(), '\n');
    // The first line break is also the last byte, so the document can be read as a single line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
    expect_no_clear_token(run);
}

TEST_F(ListTest, ExitStatusFollowsTheAnswers) {
    struct Case {
        std::vector<std::string> tokens;
        int status;
    };
    // The mixed cases show that an answered token does not make up for a failed one: kAlpha has
    // phones, yet together with kGamma the status is 1.
    const std::vector<Case> cases = {
        {{kAlpha, kBeta}, 0},          // phones and none: every token answered
        {{kBeta}, 0},                  // no phones at all is an answer too
        {{kAlpha, kGamma}, 1},         // refused
        {{kDelta, kBeta}, 1},          // no answer
    };
    for (const Case& c : cases) {
        const clitest::Finished run = list(c.tokens);
        ASSERT_TRUE(run.exit_code) << run.err;
        EXPECT_EQ(*run.exit_code, c.status) << run.out << run.err;
    }
}

TEST_F(ListTest, TokensFromStandardInputAndTheFileBesideTheProgram) {
    // Standard input as PowerShell 5.1 pipes a file saved in Notepad's "Unicode": UTF-16 LE with
    // its mark, CRLF, blank lines and spaces around a token.
    std::u16string text = u"\r\n  " + std::u16string(kBeta.begin(), kBeta.end()) + u"\t\r\n\r\n" +
                          std::u16string(kAlpha.begin(), kAlpha.end()) + u"\r\n";
    // The bytes are put together by hand: the mark FF FE, then each unit with its low byte first.
    // 'M' (0x4D) becomes 4D 00 and a carriage return becomes 0D 00. The tokens are plain ASCII, so
    // widening each char to one unit is enough.
    std::string bytes = "\xFF\xFE";
    for (const char16_t c : text) {
        bytes.push_back(char(c & 0xFF));
        bytes.push_back(char(c >> 8));
    }
    // The list of requests is emptied so that the check below sees those of the next run alone.
    service_->clear_requests();
    // Here --tokens stands before the command, and "-" as its value means standard input.
    clitest::Finished run =
        clitest::run_cli(folder_, {"--tokens", "-", "list", "--json"}, env(), bytes);
    ASSERT_TRUE(run.exit_code) << run.err;
    EXPECT_EQ(*run.exit_code, 0) << run.err;
    json document = json::parse(run.out);
    // Blank lines make no entry, and the two tokens keep the order of the input, kBeta first.
    ASSERT_EQ(document["tokens"].size(), 2u);
    EXPECT_EQ(document["tokens"][0]["token"], account::shown_token(kBeta));
    EXPECT_EQ(document["tokens"][1]["token"], account::shown_token(kAlpha));
    std::vector<std::string> asked;
    for (const auto& request : service_->requests()) asked.push_back(request.form.value("tokensite", ""));
    // The service may be asked for several tokens at once, so requests arrive in no fixed order.
    // Sorting makes the comparison independent of it.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{kAlpha, kBeta})) << "sent without white space";

    // No --tokens: bin/token.txt beside the program, UTF-8 with a byte-order mark.
    folder_.write_file("bin/token.txt", "\xEF\xBB\xBF" + kAlpha + "\r\n");
    // Nothing is piped in and no option names a file, so the token can come only from
    // bin/token.txt. Its two phones show that the mark and the line end were not sent as part of
    // it.
    run = clitest::run_cli(folder_, {"list", "--json"}, env());
    ASSERT_TRUE(run.exit_code) << run.err;
    EXPECT_EQ(*run.exit_code, 0) << run.err;
    document = json::parse(run.out);
    ASSERT_EQ(document["tokens"].size(), 1u);
    EXPECT_EQ(document["tokens"][0]["phones"].size(), 2u);
}

// Status 2 means that the run never got as far as asking the service, unlike status 1, which tells
// of its answers.
TEST_F(ListTest, TokensThatCannotBeHadEndWithStatusTwoAndNothingOnStandardOutput) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string says;
    };
    // The last of these lines holds nothing but a UTF-8 byte-order mark. It counts as blank too,
    // although it is not at the start of the file.
    const std::string blank = folder_.write_file("blank.txt", "\r\n  \t\r\n\xEF\xBB\xBF\r\n");
    // The cases keep apart a source that cannot be read and one that was read but holds no token.
    // The last case relies on this test never writing bin/token.txt into its folder.
    const std::vector<Case> cases = {
        {"missing file", {"list", "--tokens", folder_.dir() + "/none.txt"}, "", "cannot read"},
        {"a folder", {"list", "--tokens", folder_.dir()}, "", "cannot read"},
        {"only blank lines", {"list", "--tokens", blank}, "", "no token"},
        {"empty standard input", {"list", "--tokens", "-"}, "", "no token"},
        {"no bin/token.txt", {"list"}, "", "cannot read"},
    };
    for (const Case& c : cases) {
        const clitest::Finished run = clitest::run_cli(folder_, c.args, env(), c.input);
        ASSERT_TRUE(run.exit_code) << c.name;
        EXPECT_EQ(*run.exit_code, 2) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
    }
    // The requests are not cleared in this test, so this covers all the runs above together.
    EXPECT_TRUE(service_->requests().empty()) << "nothing asked";
}

TEST_F(ListTest, UsageErrorsNameWhatIsWrongOnOneLineThenTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // The cases take in an unknown command, unknown options after and before the command, an
    // option without its value, an option of the other command and an empty command line. The last
    // has no word to quote, so the message must speak of the command.
    const std::vector<Case> cases = {
        {{"lsit"}, "lsit"},
        {{"list", "--jsn"}, "--jsn"},
        {{"--verbose", "list"}, "--verbose"},
        {{"up", "--status-file"}, "--status-file"},
        {{"list", "--port", "a:1=2000"}, "--port"},  // up's option, not list's
        {{}, "command"},
    };
    for (const Case& c : cases) {
        const clitest::Finished run = clitest::run_cli(folder_, c.args, env());
        ASSERT_TRUE(run.exit_code);
        EXPECT_EQ(*run.exit_code, 2) << run.err;
        EXPECT_EQ(run.out, "");
        // Only the first line is searched for the wrong word. The usage that follows names the
        // valid options, so a search of the whole text could succeed by accident, for instance
        // with --port.
        const std::string first = run.err.substr(0, run.err.find('\n'));
        // rfind with position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(first.rfind("morventa-cli: ", 0), 0u) << run.err;
        EXPECT_NE(first.find(c.named), std::string::npos) << first;
        EXPECT_NE(run.err.find("Usage: morventa-cli"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ListTest, HelpAndVersionGoToStandardOutputWithStatusZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"list", "--help"}, {"up", "--help"}}) {
        const clitest::Finished run = clitest::run_cli(folder_, args, env());
        ASSERT_TRUE(run.exit_code);
        EXPECT_EQ(*run.exit_code, 0);
        EXPECT_NE(run.out.find("Usage: morventa-cli"), std::string::npos) << run.out;
        // Help that was asked for is a result, not an error: it leaves standard error empty, so it
        // can be piped like other output.
        EXPECT_EQ(run.err, "");
    }
    const clitest::Finished up_help = clitest::run_cli(folder_, {"up", "--help"}, env());
    EXPECT_NE(up_help.out.find("--status-file"), std::string::npos);
    EXPECT_NE(up_help.out.find("--port"), std::string::npos);
    const clitest::Finished version = clitest::run_cli(folder_, {"--version"}, env());
    ASSERT_TRUE(version.exit_code);
    EXPECT_EQ(*version.exit_code, 0);
    // Only the program's name is checked, so a new version number does not break the test.
    EXPECT_EQ(version.out.rfind("morventa-cli ", 0), 0u) << version.out;
}

// Holds back the service's answers so that requests pile up, counts how many are open at once,
// then lets them go and checks that the rest follow.
TEST_F(ListTest, AsksAtMostSixteenTokensAtOnce) {
    // The gate is a file that does not exist yet. The service holds its answers until the file
    // appears, so the test decides when they come.
    const std::string gate = folder_.dir() + "/answer-now";
    json script = {{"tokens", json::object()}};
    std::vector<std::string> tokens;
    // Twenty tokens are four more than the limit, so a program without a limit would show up as
    // more than sixteen open requests.
    for (int i = 0; i < 20; ++i) {
        tokens.push_back("MV-held-token-" + std::to_string(100 + i));
        script["tokens"][tokens.back()] = {
            {"phones", {phone_row("10.2.0." + std::to_string(i + 1) + ":5555")}},
            {"fault", "hold:" + gate}};
    }
    service_->set_script(script);
    std::string text;
    for (const std::string& token : tokens) text += token + "\n";
    const std::string file = folder_.write_file("held.txt", text);
    std::thread run_thread;
    clitest::Finished run;
    // run_cli returns only when the program has ended, and the program cannot end while the
    // answers are held, so it runs on a thread of its own. `run` belongs to that thread until the
    // join.
    run_thread = std::thread([&] { run = clitest::run_cli(folder_, {"list", "--json", "--tokens", file}, env()); });
    auto asked = [&] { return service_->requests().size(); };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (asked() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // This check and the next are EXPECT and not ASSERT: a return from here would destroy a thread
    // that is still joinable, which ends the whole test program, and the gate would never open.
    EXPECT_EQ(asked(), 16u);
    // A seventeenth request would need a moment to arrive, so the count is taken again after half
    // a second.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(asked(), 16u) << "no seventeenth while sixteen wait";
    // Opens the gate. It has to come before the join, which waits for a program that is itself
    // waiting for these answers.
    folder_.write_file("answer-now", "");
    run_thread.join();
    ASSERT_TRUE(run.exit_code) << run.err;
    EXPECT_EQ(*run.exit_code, 0) << run.err;
    // The remaining four were asked once earlier answers had made room.
    EXPECT_EQ(asked(), 20u);
    const json document = json::parse(run.out);
    ASSERT_EQ(document["tokens"].size(), 20u);
    // Token i was given the phone 10.2.0.(i+1), so the endpoint tells which token an answer
    // belongs to, in whatever order the answers came in.
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(document["tokens"][i]["phones"][0]["endpoint"],
                  "10.2.0." + std::to_string(i + 1) + ":5555")
            << "answers in file order";
}

}  // namespace
