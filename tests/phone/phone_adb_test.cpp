// The emulated phone as the real adb client sees it: each test has a private adb server and
// connects straight to the phone's endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/adb_fixture.h"
#include "support/phone_fixture.h"

namespace {

using testsupport::AdbServer;
using testsupport::CommandResult;
using testsupport::FakePhone;
using testsupport::PhoneOptions;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The same size and seed give the same bytes on every run, so a failure can be repeated. The data
// is filled eight bytes at a time and a shorter tail follows: for 65537 bytes, 8192 words cover
// the first 65536 and the loop after them writes one byte. With size 0 neither loop writes.
std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string data(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(&data[i], &v, 8);
    }
    // At most seven bytes are left here, so one more word is enough; each step takes its low byte
    // and shifts the next one down.
    for (std::uint64_t v = gen(); i < size; ++i, v >>= 8) data[i] = static_cast<char>(v);
    return data;
}

// ASSERT_TRUE needs a function that returns void, and it leaves only this helper: the calling test
// is marked failed but goes on.
void write_file(const fs::path& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// A file that is missing and one that is empty both come back as an empty string, so callers check
// adb's exit code before they trust a comparison with empty data.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each test drives a private adb server through connect() and shell(). The phones are locals of
// the test bodies, so they end before the server does, which lives in the fixture until the test
// object is destroyed.
class PhoneAdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test body from running, so adb() is not reached while
        // server_ is still null.
        if (AdbServer::system_adb().empty()) GTEST_SKIP() << "no adb on PATH";
        server_ = std::make_unique<AdbServer>();
    }

    // Valid only once SetUp() has made the server; there is no null check.
    AdbServer& adb() { return *server_; }

    // "adb connect" and wait until the phone is listed as "device".
    void connect(const std::string& serial) {
        CommandResult r = adb().run({"connect", serial}, 20s);
        // The exit code alone proves little, because adb also exits 0 when a connect fails (see
        // RefusingPhoneFailsToConnect); the message and the device state checked next decide it.
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(contains(r.output, "connected to " + serial)) << r.output;
        ASSERT_TRUE(adb().wait_for_state(serial, "device"))
            << adb().run({"devices"}).output << adb().server_log();
    }

    // Only the output is returned and the exit code is dropped, so a failed command or an adb
    // error shows up as unexpected text. adb joins the words with spaces before it sends them to
    // the phone.
    std::string shell(const std::string& serial, std::vector<std::string> command) {
        std::vector<std::string> args{"-s", serial, "shell"};
        args.insert(args.end(), command.begin(), command.end());
        return adb().run(args, 20s).output;
    }

    // The same name gives the same path within a test, so a second write replaces the first.
    fs::path scratch(const std::string& name) { return fs::path(adb().home()) / name; }

    std::unique_ptr<AdbServer> server_;
};

TEST_F(PhoneAdbTest, ConnectListsThePhoneAsDeviceWithItsBanner) {
    FakePhone phone;
    const std::string serial = phone.endpoint();
    connect(serial);

    std::string listing = adb().run({"devices", "-l"}).output;
    EXPECT_TRUE(contains(listing, serial)) << listing;
    EXPECT_TRUE(contains(listing, "product:" + phone.name())) << listing;
    EXPECT_TRUE(contains(listing, "device:" + phone.device())) << listing;

    // Connecting again to a serial that is already attached must reuse its entry, and adb says so
    // with a different message.
    CommandResult again = adb().run({"connect", serial});
    EXPECT_TRUE(contains(again.output, "already connected to " + serial)) << again.output;
}

TEST_F(PhoneAdbTest, ShellCommandsAnswerAndClose) {
    PhoneOptions options;
    // {i} is replaced by the phone's number, counted from 1: the only phone here reports "Galaxy
    // S1", "beyond1lte" and "beyond1".
    options.model = "Galaxy S{i}";
    options.name = "beyond{i}lte";
    options.device = "beyond{i}";
    FakePhone phone(options);
    const std::string serial = phone.endpoint();
    connect(serial);

    struct Case {
        std::vector<std::string> command;
        std::string expected;
    };
    // Outputs are compared whole, line breaks included: an unknown property still gives an empty
    // line, while "true" gives nothing at all. The line with ";" and "&&" is a single argument, so
    // it is the phone that has to split it into three commands.
    const std::vector<Case> cases = {
        {{"echo", "hi"}, "hi\n"},
        {{"echo", "several", "words"}, "several words\n"},
        {{"getprop", "ro.product.model"}, "Galaxy S1\n"},
        {{"getprop", "ro.product.name"}, "beyond1lte\n"},
        {{"getprop", "ro.product.device"}, "beyond1\n"},
        {{"getprop", "no.such.property"}, "\n"},
        {{"echo a; echo b && getprop ro.product.device"}, "a\nb\nbeyond1\n"},
        {{"true"}, ""},
        {{"frobnicate"}, "/system/bin/sh: frobnicate: inaccessible or not found\n"},
    };
    // Every case is an adb process of its own over the one connection; a stream the phone failed
    // to close would hold that process until the 20 s limit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.front());
        EXPECT_EQ(shell(serial, c.command), c.expected);
    }
}

TEST_F(PhoneAdbTest, PushThenPullIsByteExact) {
    FakePhone phone;
    const std::string serial = phone.endpoint();
    connect(serial);

    // Sizes around the 64 KiB sync chunk and the 1 MiB message limit, and a large file.
    const std::vector<std::size_t> sizes = {
        0, 1, 65535, 65536, 65537, 1048576 + 7, 32u * 1024 * 1024};
    for (std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        // The seed changes with the size, so content left over from another round does not match
        // by chance.
        const std::string data = random_bytes(size, size + 1);
        const fs::path local = scratch("up.bin");
        const fs::path back = scratch("down.bin");
        write_file(local, data);
        // Each size gets its own remote file, such as f65537.bin, so a pull can't be answered from
        // an earlier push.
        const std::string remote = "/data/local/tmp/f" + std::to_string(size) + ".bin";

        CommandResult push = adb().run({"-s", serial, "push", local.string(), remote});
        ASSERT_EQ(push.exit_code, 0) << push.output;
        CommandResult pull = adb().run({"-s", serial, "pull", remote, back.string()});
        ASSERT_EQ(pull.exit_code, 0) << pull.output;
        const std::string got = read_file(back);
        // The sizes are compared first, and the contents through a plain bool, so that a mismatch
        // does not print up to 32 MiB into the log.
        ASSERT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data) << "pulled bytes differ";
        // Without this, the next round's pull would find an old file at the same path.
        fs::remove(back);
    }
}

TEST_F(PhoneAdbTest, PushIntoAFolderAndPullErrors) {
    FakePhone phone;
    const std::string serial = phone.endpoint();
    connect(serial);

    // 100000 bytes take more than one 64 KiB chunk: 65536 and then 34464.
    const std::string data = random_bytes(100000, 7);
    write_file(scratch("photo.jpg"), data);
    // Pushing to a folder keeps the file's name there (adb asks for the folder's STAT first).
    CommandResult push =
        adb().run({"-s", serial, "push", scratch("photo.jpg").string(), "/sdcard/"});
    ASSERT_EQ(push.exit_code, 0) << push.output;
    EXPECT_EQ(shell(serial, {"ls", "/sdcard"}), "photo.jpg\n");

    // Pulling the folder lists it and fetches every file in it.
    CommandResult pull_dir =
        adb().run({"-s", serial, "pull", "/sdcard", scratch("pulled").string()});
    ASSERT_EQ(pull_dir.exit_code, 0) << pull_dir.output;
    // The local folder "pulled" does not exist beforehand, so adb creates it and puts the files
    // straight into it, with no "sdcard" level between.
    EXPECT_TRUE(read_file(scratch("pulled") / "photo.jpg") == data);

    CommandResult missing =
        adb().run({"-s", serial, "pull", "/sdcard/none.txt", scratch("x").string()});
    // Unlike a failed connect, a failed pull does give a nonzero exit code.
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_TRUE(contains(missing.output, "does not exist")) << missing.output;
}

TEST_F(PhoneAdbTest, ConcurrentStreamsOnOneConnection) {
    FakePhone phone;
    const std::string serial = phone.endpoint();
    connect(serial);

    const std::string data = random_bytes(4 * 1024 * 1024, 99);
    write_file(scratch("mid.bin"), data);
    // Each shell thread writes only its own slot and the transfer thread only its own string, so
    // no lock is needed; the main thread reads them after the joins.
    std::vector<std::string> shell_failures(8);
    std::string transfer_failure;
    std::vector<std::thread> threads;
    // A transfer runs while several shells open and close streams on the same connection.
    threads.emplace_back([&] {
        // Stops at the first failed round, so the output kept is that of the failure.
        for (int round = 0; round < 3 && transfer_failure.empty(); ++round) {
            CommandResult push =
                adb().run({"-s", serial, "push", scratch("mid.bin").string(), "/sdcard/mid.bin"});
            CommandResult pull =
                adb().run({"-s", serial, "pull", "/sdcard/mid.bin", scratch("mid.back").string()});
            if (push.exit_code != 0 || pull.exit_code != 0 ||
                read_file(scratch("mid.back")) != data)
                transfer_failure = push.output + pull.output;
        }
    });
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs.
        threads.emplace_back([&, t] {
            for (int j = 0; j < 5; ++j) {
                // Every word is unique, "t3-0" for the first echo of thread 3, so an answer
                // delivered to the wrong stream is noticed.
                const std::string word = "t" + std::to_string(t) + "-" + std::to_string(j);
                std::string out = shell(serial, {"echo", word});
                if (out != word + "\n") {
                    shell_failures[t] = "echo " + word + " gave \"" + out + "\"";
                    return;
                }
            }
        });
    }
    // The threads use locals of this test by reference, so all must end before the results are
    // read or the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(transfer_failure, "");
    for (const auto& f : shell_failures) EXPECT_EQ(f, "");
}

TEST_F(PhoneAdbTest, SeveralPhonesInOneProcessAreIndependent) {
    PhoneOptions options;
    options.count = 3;
    // One object serves three endpoints, and adb treats each as a separate device with its own
    // serial.
    FakePhone phones(options);
    ASSERT_EQ(phones.count(), 3u);
    for (std::size_t i = 0; i < phones.count(); ++i) connect(phones.endpoint(i));

    for (std::size_t i = 0; i < phones.count(); ++i) {
        SCOPED_TRACE(phones.endpoint(i));
        // The models differ by phone number, so a command that reached the wrong phone would give
        // another model.
        EXPECT_EQ(shell(phones.endpoint(i), {"getprop", "ro.product.model"}),
                  phones.model(i) + "\n");
    }
    write_file(scratch("one.txt"), "only on the first phone\n");
    ASSERT_EQ(
        adb()
            .run({"-s", phones.endpoint(0), "push", scratch("one.txt").string(), "/sdcard/one.txt"})
            .exit_code,
        0);
    EXPECT_EQ(shell(phones.endpoint(0), {"cat", "/sdcard/one.txt"}), "only on the first phone\n");
    // The second phone must not see the file pushed to the first: each keeps its own files.
    EXPECT_EQ(shell(phones.endpoint(1), {"cat", "/sdcard/one.txt"}),
              "cat: /sdcard/one.txt: No such file or directory\n");
}

TEST_F(PhoneAdbTest, RefusingPhoneFailsToConnect) {
    PhoneOptions options;
    options.mode = "refuse";
    FakePhone phone(options);
    const std::string serial = phone.endpoint();

    // adb waits (about 10 s) for a handshake that never comes, then says so; it still exits 0.
    CommandResult r = adb().run({"connect", serial}, 30s);
    EXPECT_EQ(r.exit_code, 0);
    // "failed to connect to" does not contain "connected to", so this check and the next can't
    // both match one message.
    EXPECT_TRUE(contains(r.output, "failed to connect to " + serial)) << r.output;
    EXPECT_FALSE(contains(r.output, "connected to " + serial + "\n")) << r.output;
    EXPECT_NE(adb().device_state(serial), "device");
}

TEST_F(PhoneAdbTest, DroppedConnectionFailsTheTransferAndAdbReconnects) {
    PhoneOptions options;
    // 262144 bytes is a quarter of the 1 MiB pushed below, so the cut falls inside the transfer,
    // after the connect has succeeded.
    options.mode = "drop:262144";
    FakePhone phone(options);
    const std::string serial = phone.endpoint();
    connect(serial);

    // The phone closes the connection a quarter of the way into a 1 MiB push.
    write_file(scratch("big.bin"), random_bytes(1024 * 1024, 3));
    CommandResult push =
        adb().run({"-s", serial, "push", scratch("big.bin").string(), "/sdcard/big.bin"}, 20s);
    EXPECT_NE(push.exit_code, 0) << push.output;
    EXPECT_TRUE(contains(push.output, "failed to copy")) << push.output;

    // adb reconnects by itself; small commands fit in a fresh connection's budget.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Declared outside the loop so that the last answer is still there for the check after it.
    std::string out;
    // While the phone is away, shell() returns adb's error text instead of "back", and the loop
    // tries again after 50 ms. The deadline is looked at only between tries, so a slow last try
    // can run past it.
    while (std::chrono::steady_clock::now() < deadline) {
        out = shell(serial, {"echo", "back"});
        if (out == "back\n") break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(out, "back\n") << adb().run({"devices"}).output;
    EXPECT_EQ(shell(serial, {"ls", "/sdcard"}), "") << "a cut-off push must not leave a file";
}

TEST_F(PhoneAdbTest, WrapperScriptRunsAdbOnThePrivateServer) {
    FakePhone phone;
    connect(phone.endpoint());

    const fs::path work = scratch("work");
    const std::string wrapper = adb().install_wrapper(work.string());
    EXPECT_EQ(fs::path(wrapper).parent_path(), work / "ADB");
    // Run with an environment that knows nothing of the private server.
    std::vector<std::string> env;
    for (const auto& e : testsupport::current_environment()) {
        // rfind(prefix, 0) == 0 means "starts with". Dropping HOME and every ANDROID_ variable
        // leaves the wrapper itself to lead adb to the private server; PATH and the rest stay.
        if (e.rfind("ANDROID_", 0) != 0 && e.rfind("HOME=", 0) != 0) env.push_back(e);
    }
    CommandResult listing = testsupport::run_command({wrapper, "devices"}, env, 20s);
    EXPECT_EQ(listing.exit_code, 0);
    // The phone is attached only to the private server, so finding it listed shows that the
    // wrapper reached that one.
    EXPECT_TRUE(contains(listing.output, phone.endpoint() + "\tdevice")) << listing.output;
    CommandResult echo = testsupport::run_command(
        {wrapper, "-s", phone.endpoint(), "shell", "echo", "via wrapper"}, env, 20s);
    EXPECT_EQ(echo.output, "via wrapper\n");
}

}  // namespace
