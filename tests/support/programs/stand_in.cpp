// A stand-in for an outside program in tests, copied under the name it stands in for; what it
// does is in the script beside it (see tests/support/stand_in.h).

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "support/system.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// One write per line: stand-ins that record into one file at once keep every line whole.
void append_line(const std::string& file, const std::string& line) {
    testsupport::append_to_file(file, line + "\n");
}

// Has the peers' server run the command; prints its output and returns its exit code.
int forward(const json& how, const std::vector<std::string>& args) {
    const std::string peers = how.at("peers");
    const auto colon = peers.rfind(':');
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::make_address(peers.substr(0, colon)),
                    static_cast<unsigned short>(std::stoi(peers.substr(colon + 1)))},
                   error);
    // 98 reports a failure of the forwarding itself, while 99 from main() means there is no usable
    // script.
    if (error) {
        std::fprintf(stderr, "stand-in: cannot reach %s: %s\n", peers.c_str(),
                     error.message().c_str());
        return 98;
    }
    std::vector<std::string> argv = how.at("argv");
    // The script's argv holds the program and any leading arguments; the caller's own arguments
    // follow them.
    argv.insert(argv.end(), args.begin(), args.end());
    // The newline ends the request. dump() without indentation writes a single line and escapes
    // line breaks inside strings, so no other newline can occur in it.
    const std::string request = json{{"op", "run"},
                                     {"argv", argv},
                                     {"env", how.value("env", json::object())},
                                     {"timeout_ms", how.value("timeout_ms", 120000)},
                                     {"stderr", "separate"}}
                                    .dump() +
                                "\n";
    asio::write(socket, asio::buffer(request), error);
    std::string reply;
    asio::read_until(socket, asio::dynamic_buffer(reply), '\n', error);
    const json answer = json::parse(reply, nullptr, false);
    // Also covers a failed write or read: an empty or cut-off reply does not parse to an object.
    if (!answer.is_object()) return 98;
    // Two hex digits make one byte: "4f4b" becomes "OK". Hex lets output that is not valid UTF-8
    // pass through JSON unchanged.
    const auto bytes = [](const std::string& hex) {
        std::string out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    const std::string output = bytes(answer.value("hex", ""));
    const std::string errors = bytes(answer.value("err_hex", ""));
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    std::fflush(stderr);
    // 127 is the shell's code for a command that was not found. A command that started but has no
    // exit code in the answer gives -1.
    return answer.value("started", false) ? answer.value("exit_code", -1) : 127;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::binary_standard_output();
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    const fs::path self = fs::u8path(platform::executable_path());
    const std::string name = self.stem().string();
    const fs::path script_file = self.parent_path() / (name + ".stand-in.json");
    std::ifstream in(script_file, std::ios::binary);
    // With exceptions off, a missing file and malformed JSON both give a value that is not an
    // object, and the check below handles them together.
    const json script = json::parse(in, nullptr, false);
    if (!script.is_object()) {
        std::fprintf(stderr, "stand-in %s: no script %s\n", name.c_str(),
                     script_file.string().c_str());
        return 99;
    }
    // Forwarding replaces everything below: nothing is recorded here and the keys for replies and
    // pauses are not read.
    if (script.contains("forward")) return forward(script["forward"], args);

    // Each argument gets a space in front: "connect" and "A" give " connect A". The record line is
    // the name plus that text, and the key for the replies is the same text without its first
    // space.
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    const std::string record = script.value("record", "");
    if (!record.empty()) append_line(record, name + (joined.empty() ? " " : joined));
    const json replies = script.value("replies", json::object());
    const std::string key = joined.empty() ? std::string() : joined.substr(1);
    // This comes before the scripted replies, so a reply for "devices" is used only when the
    // listing is off or there is no record. The match is exact: "devices -l" goes to the replies.
    if (key == "devices" && script.value("lists_connected", false) && !record.empty()) {
        // As adb lists them: every address connected, and not disconnected since, in the record.
        std::vector<std::string> attached;
        // The state lives in the record because each call is a new process. After "adb connect A",
        // "adb connect B" and "adb disconnect A", only B is listed.
        std::ifstream lines(fs::u8path(record), std::ios::binary);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string connect = name + " connect ", disconnect = name + " disconnect";
            if (line.rfind(connect, 0) == 0) {
                attached.push_back(line.substr(connect.size()));
            } else if (line == disconnect || line == disconnect + " ") {
                // A disconnect that names no address drops them all.
                attached.clear();
            } else if (line.rfind(disconnect + " ", 0) == 0) {
                const std::string gone = line.substr(disconnect.size() + 1);
                attached.erase(std::remove(attached.begin(), attached.end(), gone), attached.end());
            }
        }
        std::string listing = "List of devices attached\n";
        for (const std::string& address : attached) listing += address + "\tdevice\n";
        listing += "\n";
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        std::fflush(stdout);
    } else if (replies.contains(key)) {
        const std::string reply = replies[key];
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        // Flushed before the pause, so a caller reading a pipe gets the reply while this process
        // still runs.
        std::fflush(stdout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value("pause_ms", 0)));
    // Written after the pause with this text in place of the name, so the record shows whether
    // another call began before this one was done.
    const std::string then = script.value("then_record", "");
    if (!then.empty() && !record.empty())
        append_line(record, then + (joined.empty() ? " " : joined));
    return script.value("exit_code", 0);
}
