// The remembered ports: the file's text read and written, the merge of two programs' changes and
// the bound, and the memory on disk in a temporary folder (set aside when corrupt, the lock across
// programs, two writers at once). The second writer is this test program itself, run as a child
// in one of the modes of child_main() below, so the same cases run on Windows and Linux.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/host.h"
#include "session/port_memory.h"
#include "session/port_table.h"
#include "support/child_process.h"
#include "support/diag_capture.h"
#include "support/peer_process.h"
#include "support/system.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session::PortMemory;
using session::PortTable;
using session::RememberedPort;

const char* const kChild = "--child";

std::string read_file(const std::string& path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(fs::u8path(path), std::ios::binary | std::ios::trunc) << bytes;
}

std::string endpoint_of(const std::string& prefix, int i) {
    return prefix + "." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":5555";
}

// The child's modes:
//   --child remember FILE PREFIX COUNT PORT  remembers COUNT endpoints of PREFIX on the ports
//                                       from PORT, one write each, after "ready" and a line on
//                                       standard input
//   --child hold-lock FILE              takes the lock FILE, says "locked", holds it until
//                                       standard input ends
int child_main(const std::vector<std::string>& args) {
    const std::string& mode = args.at(2);
    if (mode == "remember") {
        PortMemory memory(args.at(3));
        const int count = std::stoi(args.at(5));
        std::cout << "ready" << std::endl;
        std::string go;
        std::getline(std::cin, go);
        const int first_port = std::stoi(args.at(6));
        for (int i = 0; i < count; ++i)
            memory.remember(endpoint_of(args.at(4), i), first_port + i);
        return 0;
    }
    if (mode == "hold-lock") {
        platform::FileLock lock;
        if (!lock.lock(args.at(3), 5s)) return 3;
        std::cout << "locked" << std::endl;
        std::string rest;
        std::getline(std::cin, rest, '\0');  // until the parent closes it
        return 0;
    }
    return 2;
}

bool start_child(testsupport::ChildProcess& child, const std::vector<std::string>& args) {
    testsupport::ChildOptions options;
    options.stdin_pipe = true;
    options.stderr_to = testsupport::ChildOptions::Stderr::Inherit;
    std::vector<std::string> all{kChild};
    all.insert(all.end(), args.begin(), args.end());
    return child.start(platform::executable_path(), all, options);
}

// --- the file's text ---------------------------------------------------------------------

TEST(PortTable, ReadsWhatItWritesAndTheFileAsEditorsLeaveIt) {
    const PortTable table{{"10.0.0.7:5555", {40123, 1766100000123}},
                          {"phone.example:7001", {1024, 0}},
                          {"Điện-thoại:80", {65535, 9}}};
    const std::string text = session::port_table_text(table);
    EXPECT_EQ(session::read_port_table(text), table);

    std::string crlf;
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"with a byte-order mark", "\xEF\xBB\xBF" + text},
        {"CRLF line ends", crlf},
        {"byte-order mark and CRLF", "\xEF\xBB\xBF" + crlf},
        {"one line, members in another order, members it does not know",
         R"({"ports": {"phone.example:7001": {"used": 0, "note": [1, {"a": [[]]}], "port": 1024},
             "Điện-thoại:80": {"port": 65535, "used": 9},
             "10.0.0.7:5555": {"port": 40123, "used": 1766100000123}},
             "written by": "someone", "version": 1})"},
    };
    for (const Case& c : cases) EXPECT_EQ(session::read_port_table(c.text), table) << c.name;

    EXPECT_EQ(session::read_port_table(session::port_table_text({})), PortTable{});
}

TEST(PortTable, AnythingElseIsNotAPortsFile) {
    const char* const cases[] = {
        "",
        "   ",
        "\xEF\xBB\xBF",
        "{",
        "[]",
        "null",
        R"({"version": 1})",
        R"({"ports": {}})",
        R"({"version": 2, "ports": {}})",
        R"({"version": "1", "ports": {}})",
        R"({"version": 1, "ports": []})",
        R"({"version": 1, "ports": {"a:1": 40000}})",
        R"({"version": 1, "ports": {"": {"port": 40000, "used": 1}}})",
        R"({"version": 1, "ports": {"a:1": {"used": 1}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 40000}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 0, "used": 1}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 65536, "used": 1}}})",
        R"({"version": 1, "ports": {"a:1": {"port": "40000", "used": 1}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 40000.5, "used": 1}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 40000, "used": -1}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 40000, "used": 18446744073709551615}}})",
        R"({"version": 1, "ports": {"a:1": {"port": 40000, "used": 1}}} trailing)",
        "{\"version\": 1, \"ports\": {\"a\xFF:1\": {\"port\": 40000, \"used\": 1}}}",
    };
    // A NUL, with a ports file before it.
    EXPECT_FALSE(
        session::read_port_table(std::string("{\"version\": 1, \"ports\": {}}\0 ]]", 31)));
    for (const char* text : cases) EXPECT_FALSE(session::read_port_table(text)) << text;
    EXPECT_FALSE(session::read_port_table(std::string(session::kPortFileMaxBytes + 1, ' ')));
    // Deep nesting is refused before it is read (its values would cost far more than its bytes),
    // even where the document would be a ports file.
    EXPECT_FALSE(session::read_port_table(std::string(200000, '[')));
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    EXPECT_FALSE(session::read_port_table(R"({"version": 1, "ports": {}, "x": )" + deep + "}"));
    const std::string shallow = std::string(31, '[') + std::string(31, ']');
    EXPECT_TRUE(session::read_port_table(R"({"version": 1, "ports": {}, "x": )" + shallow + "}"));
}

// --- the bound and the merge -------------------------------------------------------------

TEST(PortTable, BoundForgetsTheEntriesUnusedLongest) {
    PortTable table;
    for (int i = 0; i < 10; ++i) table[endpoint_of("10", i)] = {30000 + i, 1000 - i * 10};
    table["tie-b:1"] = {31000, 955};
    table["tie-a:1"] = {31001, 955};
    session::bound_port_table(table, 6);
    std::vector<std::string> kept;
    for (const auto& entry : table) kept.push_back(entry.first);
    // Used 1000, 990, ..., 960, then of the two used at 955 the one that sorts first.
    EXPECT_EQ(kept, (std::vector<std::string>{endpoint_of("10", 0), endpoint_of("10", 1),
                                              endpoint_of("10", 2), endpoint_of("10", 3),
                                              endpoint_of("10", 4), "tie-a:1"}));

    // A file of more entries than the bound reads as the ones used last.
    PortTable many;
    for (int i = 0; i < int(session::kRememberedEndpoints) + 3; ++i)
        many[endpoint_of("11", i)] = {20000 + i, 5000 + i};
    const auto read = session::read_port_table(session::port_table_text(many));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), session::kRememberedEndpoints);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read->count(endpoint_of("11", i)), 0u) << i;
    EXPECT_EQ(read->count(endpoint_of("11", 3)), 1u);
}

TEST(PortTable, MergeKeepsBothSidesTheLaterUseAndEachPortWithItsLastUser) {
    const PortTable on_disk{{"other-program:1", {30001, 50}},  // written by another program
                            {"both:1", {30002, 70}},           // both changed it: disk later
                            {"both:2", {30003, 40}},           // both changed it: ours later
                            {"old-owner:1", {30004, 10}}};     // its port used by ours since
    const PortTable changes{{"both:1", {30012, 60}},
                            {"both:2", {30013, 60}},
                            {"new-owner:1", {30004, 60}},
                            {"ours:1", {30005, 60}}};
    const PortTable merged = session::merged_port_tables(on_disk, changes);
    EXPECT_EQ(merged, (PortTable{{"other-program:1", {30001, 50}},
                                 {"both:1", {30002, 70}},
                                 {"both:2", {30013, 60}},
                                 {"new-owner:1", {30004, 60}},
                                 {"ours:1", {30005, 60}}}));
}

// --- the memory on disk ------------------------------------------------------------------

class PortMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::make_temp_dir("morventa-ports");
        path_ = (fs::u8path(dir_) / "state" / "morventa" / "ports.json").u8string();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(fs::u8path(dir_), ignored);
    }
    // A clock the test sets.
    PortMemory::Clock clock() {
        return [this] { return now_; };
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::u8path(path_).parent_path()))
            names.push_back(entry.path().filename().u8string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    std::string path_;
    std::int64_t now_ = 1000;
};

TEST_F(PortMemoryTest, RemembersAcrossProgramsInAWholeFile) {
    {
        PortMemory memory(path_, clock());
        EXPECT_EQ(memory.recall("10.0.0.7:5555"), 0) << "no file yet";
        memory.remember("10.0.0.7:5555", 40123);
        now_ = 2000;
        memory.remember({{"10.0.0.8:5555", 40124}, {"10.0.0.9:5555", 40125}});
        EXPECT_EQ(memory.recall("10.0.0.8:5555"), 40124);
    }
    // The next start.
    PortMemory again(path_, clock());
    EXPECT_EQ(again.recall("10.0.0.7:5555"), 40123);
    EXPECT_EQ(again.recall("10.0.0.9:5555"), 40125);
    EXPECT_EQ(again.entries().at("10.0.0.7:5555"), (RememberedPort{40123, 1000}));
    EXPECT_EQ(again.entries().at("10.0.0.8:5555"), (RememberedPort{40124, 2000}));
    EXPECT_EQ(session::read_port_table(read_file(path_)), again.entries());
    // Nothing left beside it but the lock.
    EXPECT_EQ(files(), (std::vector<std::string>{"ports.json", "ports.json.lock"}));
}

TEST_F(PortMemoryTest, ACorruptFileIsSetAsideOnceAndStartedAfresh) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut short", R"({"version": 1, "ports": {"10.0.0.7:5555": {"port": 40)"},
        {"empty", ""},
        {"another shape", R"({"version": 1, "ports": [40123]})"},
        {"not text", std::string("\0\x01\x02\xFF", 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(fs::u8path(path_).parent_path());
        write_file(path_, c.bytes);
        testsupport::DiagCapture log;
        {
            PortMemory memory(path_, clock());
            EXPECT_EQ(memory.recall("10.0.0.7:5555"), 0);
            memory.remember("10.0.0.8:5555", 40124);
            memory.remember("10.0.0.9:5555", 40125);
        }
        EXPECT_EQ(read_file(path_ + ".bad"), c.bytes) << "kept as it was, for a look";
        PortMemory again(path_, clock());
        EXPECT_EQ(again.recall("10.0.0.8:5555"), 40124);
        EXPECT_EQ(again.recall("10.0.0.9:5555"), 40125);
        EXPECT_EQ(log.count_prefix("Remembered ports: " + path_ + " is not a ports file; set aside as " +
                                   path_ + ".bad, starting afresh"),
                  1);
        EXPECT_EQ(log.lines().size(), 1u);
        fs::remove_all(fs::u8path(path_).parent_path());
    }
}

TEST_F(PortMemoryTest, AFolderInItsPlaceOrNoFolderAtAllNeverFails) {
    // A folder where the file should be: set aside too.
    fs::create_directories(fs::u8path(path_));
    {
        testsupport::DiagCapture log;
        PortMemory memory(path_, clock());
        memory.remember("10.0.0.7:5555", 40123);
        EXPECT_EQ(memory.recall("10.0.0.7:5555"), 40123);
        EXPECT_EQ(log.count_prefix("Remembered ports: " + path_ + " is not a file; set aside"), 1);
    }
    EXPECT_TRUE(fs::is_directory(fs::u8path(path_ + ".bad")));
    EXPECT_EQ(PortMemory(path_, clock()).recall("10.0.0.7:5555"), 40123);

    // A state folder that cannot be made (a file stands in its way): remembered for the run only,
    // said once.
    const std::string blocked = (fs::u8path(dir_) / "file").u8string();
    write_file(blocked, "x");
    testsupport::DiagCapture log;
    PortMemory memory(blocked + "/morventa/ports.json", clock());
    memory.remember("10.0.0.7:5555", 40123);
    memory.remember("10.0.0.8:5555", 40124);
    EXPECT_EQ(memory.recall("10.0.0.7:5555"), 40123);
    EXPECT_EQ(memory.recall("10.0.0.8:5555"), 40124);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.count_prefix("Remembered ports: " + blocked + "/morventa/ports.json: its folder "
                               "cannot be made"),
              1);
}

TEST_F(PortMemoryTest, KeepsTheEndpointsUsedLastUpToTheBound) {
    const int limit = int(session::kRememberedEndpoints);
    // A full memory, endpoint i last used at 1000 + i.
    PortTable full;
    for (int i = 0; i < limit; ++i) full[endpoint_of("10", i)] = {10000 + i, 1000 + i};
    fs::create_directories(fs::u8path(path_).parent_path());
    write_file(path_, session::port_table_text(full));
    PortMemory memory(path_, clock());
    // The first two are used again, later: the two after them are the ones unused longest.
    now_ = 10000;
    memory.remember({{endpoint_of("10", 0), 10000}, {endpoint_of("10", 1), 10001}});
    now_ = 10001;
    memory.remember({{"new:1", 30000}, {"new:2", 30001}});

    PortMemory again(path_, clock());
    const PortTable kept = again.entries();
    EXPECT_EQ(kept.size(), session::kRememberedEndpoints);
    EXPECT_EQ(kept.count(endpoint_of("10", 2)), 0u);
    EXPECT_EQ(kept.count(endpoint_of("10", 3)), 0u);
    for (const std::string& endpoint :
         {endpoint_of("10", 0), endpoint_of("10", 1), endpoint_of("10", 4), std::string("new:1"),
          std::string("new:2"), endpoint_of("10", limit - 1)})
        EXPECT_EQ(kept.count(endpoint), 1u) << endpoint;
}

// Two programs (two folders, each with its own token file) remembering their phones at the same
// moment, one write per phone: every entry of each is in the file.
TEST_F(PortMemoryTest, TwoWritersAtOnceLoseNoEntryOfTheOther) {
    const int each = 60;
    testsupport::ChildProcess first, second;
    ASSERT_TRUE(start_child(first, {"remember", path_, "10", std::to_string(each), "20000"}));
    ASSERT_TRUE(start_child(second, {"remember", path_, "11", std::to_string(each), "30000"}));
    ASSERT_EQ(first.read_line(30s), std::optional<std::string>("ready"));
    ASSERT_EQ(second.read_line(30s), std::optional<std::string>("ready"));
    // And a third writer in this program, alongside them.
    PortMemory here(path_);
    first.write_stdin("go\n");
    second.write_stdin("go\n");
    for (int i = 0; i < each; ++i) here.remember(endpoint_of("12", i), 40000 + i);
    EXPECT_EQ(first.wait(60s), std::optional<int>(0));
    EXPECT_EQ(second.wait(60s), std::optional<int>(0));

    const auto table = session::read_port_table(read_file(path_));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), std::size_t(3 * each));
    const std::pair<const char*, int> writers[] = {{"10", 20000}, {"11", 30000}, {"12", 40000}};
    for (const auto& [prefix, first_port] : writers)
        for (int i = 0; i < each; ++i) {
            const auto found = table->find(endpoint_of(prefix, i));
            EXPECT_EQ(found == table->end() ? 0 : found->second.port, first_port + i)
                << endpoint_of(prefix, i);
        }
}

// The session's query workers remember their tokens' phones at once, on one memory, while another
// memory of this program writes the same file.
TEST_F(PortMemoryTest, ManyThreadsAtOnceLoseNothing) {
    const int each = 20;
    PortMemory shared(path_), other(path_);
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t)
        threads.emplace_back([&, t] {
            PortMemory& memory = t == 4 ? other : shared;
            for (int i = 0; i < each; ++i) {
                memory.remember(endpoint_of(std::to_string(20 + t), i), 20000 + t * 1000 + i);
                memory.recall(endpoint_of(std::to_string(20 + t), i / 2));
            }
        });
    for (std::thread& thread : threads) thread.join();
    const auto table = session::read_port_table(read_file(path_));
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), std::size_t(5 * each));
    EXPECT_GE(shared.entries().size(), std::size_t(4 * each)) << "what it wrote, at least";
    EXPECT_EQ(PortMemory(path_).entries(), *table);
}

TEST_F(PortMemoryTest, TheLockKeepsOtherProgramsOutUntilItsHolderEnds) {
    fs::create_directories(fs::u8path(path_).parent_path());
    const std::string lock_path = path_ + ".lock";
    testsupport::ChildProcess holder;
    ASSERT_TRUE(start_child(holder, {"hold-lock", lock_path}));
    ASSERT_EQ(holder.read_line(30s), std::optional<std::string>("locked"));

    platform::FileLock lock;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.lock(lock_path, 200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(lock.held());
    {
        // A write meanwhile waits its time, then keeps the port for this run, said once.
        testsupport::DiagCapture log;
        PortMemory memory(path_, clock(), 100ms);
        memory.remember("10.0.0.7:5555", 40123);
        memory.remember("10.0.0.8:5555", 40124);
        EXPECT_EQ(memory.recall("10.0.0.7:5555"), 40123);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "Remembered ports: " + path_ +
                                   ": its lock cannot be had; ports are remembered for this run only"}));
        EXPECT_FALSE(fs::exists(fs::u8path(path_)));

        // Its holder ends (the way a program that crashed does): the next write takes the lock
        // and writes what was kept meanwhile too.
        holder.kill();
        holder.wait(30s);
        // (Windows lets go of a killed program's locks soon after it ends, not at once.)
        ASSERT_TRUE(lock.lock(lock_path, 10s));
        EXPECT_TRUE(lock.held());
        lock.unlock();
        memory.remember("10.0.0.9:5555", 40125);
    }
    PortMemory again(path_, clock());
    EXPECT_EQ(again.entries().size(), 3u);
    EXPECT_TRUE(lock.lock(lock_path, 1s));
    // Two locks of one program keep each other out as well.
    platform::FileLock other;
    EXPECT_FALSE(other.lock(lock_path, 0ms));
    lock.unlock();
    EXPECT_TRUE(other.lock(lock_path, 0ms));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == kChild)
        return child_main(platform::utf8_arguments(argc, argv));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
