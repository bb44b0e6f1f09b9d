// A small adb client for the Windows checks: placed as ADB\adb.exe in the package folder under
// test, it does what MORVENTA asks of adb (start-server, connect, disconnect, devices) by talking
// to a running adb server over its host protocol, and prints what adb prints. Under Wine a Windows
// program gets no exit code or output from a Linux executable, so Debian's adb cannot stand there
// itself; this program lets the real server on the Linux side answer while MORVENTA's own Windows
// code runs the child, reads its pipe and takes its exit code.
//
// The host protocol: the client opens a TCP connection to the server (127.0.0.1, port
// ANDROID_ADB_SERVER_PORT or 5037) and sends one request as four hexadecimal digits giving the
// length, then the request text ("host:devices", "host:connect:<address>",
// "host:disconnect:<address>", an empty address meaning every device). The server answers
// "OKAY" or "FAIL"; for these requests either is followed by a reply in the same length-prefixed
// form. adb prints the reply and a newline on OKAY (exit code 0, even when the reply says the
// connection failed) and "error: <reply>" on FAIL (exit code 1).
//
// It never starts a server: the checks start Debian's adb server themselves. "start-server" asks
// the running server its version ("host:version") and, like adb with a server already running,
// prints nothing and exits 0; with no server it fails (exit code 1).
//
// When MORVENTA_ADB_LOG names a file, each run appends one line to it: the arguments and, after
// " -> ", the exit code; so a check can tell which commands the program ran (a detach by the
// device listing and a detach of everything look the same to the server afterwards).
//
// Usage: adb.exe start-server | devices | connect ADDRESS | disconnect [ADDRESS]
//        adb.exe -s SERIAL ... and -P PORT are not supported.

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace {

using asio::ip::tcp;

constexpr unsigned short kDefaultServerPort = 5037;

unsigned short server_port() {
    const char* text = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (text == nullptr || *text == '\0') return kDefaultServerPort;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return 0;
    return static_cast<unsigned short>(port);
}

std::string with_length(const std::string& text) {
    char prefix[5];
    std::snprintf(prefix, sizeof prefix, "%04x", static_cast<unsigned>(text.size()));
    return prefix + text;
}

// Reads a reply of four hexadecimal digits of length, then that many bytes.
std::optional<std::string> read_reply(tcp::socket& socket, std::error_code& error) {
    char length_text[5] = {};
    asio::read(socket, asio::buffer(length_text, 4), error);
    if (error) return std::nullopt;
    char* end = nullptr;
    const unsigned long length = std::strtoul(length_text, &end, 16);
    if (end != length_text + 4) return std::nullopt;
    std::string reply(length, '\0');
    if (length > 0) asio::read(socket, asio::buffer(&reply[0], length), error);
    if (error) return std::nullopt;
    return reply;
}

// Sends one host request and prints its answer as adb does. Returns the exit code.
int host_request(const std::string& request, bool print_reply = true) {
    const unsigned short port = server_port();
    if (port == 0) {
        std::fprintf(stderr, "adb: ANDROID_ADB_SERVER_PORT is not a port number\n");
        return 1;
    }
    asio::io_context context(1);
    tcp::socket socket(context);
    std::error_code error;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    if (error) {
        std::fprintf(stderr, "error: cannot connect to daemon at tcp:%u: %s\n", port,
                     error.message().c_str());
        return 1;
    }
    asio::write(socket, asio::buffer(with_length(request)), error);
    char status[4];
    if (!error) asio::read(socket, asio::buffer(status, 4), error);
    if (error) {
        std::fprintf(stderr, "error: lost the adb server: %s\n", error.message().c_str());
        return 1;
    }
    const std::string word(status, 4);
    const std::optional<std::string> reply = read_reply(socket, error);
    if (word == "OKAY" && reply) {
        if (print_reply) std::printf("%s\n", reply->c_str());
        return 0;
    }
    if (word == "FAIL" && reply) {
        std::fprintf(stderr, "error: %s\n", reply->c_str());
        return 1;
    }
    std::fprintf(stderr, "error: unexpected answer from the adb server: %s\n", word.c_str());
    return 1;
}

int usage() {
    std::fprintf(
        stderr, "usage: adb start-server | devices | connect HOST:PORT | disconnect [HOST:PORT]\n");
    return 1;
}

int run(int argc, char* argv[]) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "start-server" && argc == 2) return host_request("host:version", false);
    if (command == "devices" && argc == 2) {
        std::printf("List of devices attached\n");
        return host_request("host:devices");
    }
    if (command == "connect" && argc == 3)
        return host_request("host:connect:" + std::string(argv[2]));
    if (command == "disconnect" && argc <= 3)
        return host_request("host:disconnect:" + std::string(argc == 3 ? argv[2] : ""));
    return usage();
}

}  // namespace

int main(int argc, char* argv[]) {
    const int code = run(argc, argv);
    std::fflush(stdout);
    if (const char* log = std::getenv("MORVENTA_ADB_LOG"); log != nullptr && *log != '\0') {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1) line.push_back(' ');
            line += argv[i];
        }
        std::ofstream(log, std::ios::app | std::ios::binary) << line << " -> " << code << '\n';
    }
    return code;
}
