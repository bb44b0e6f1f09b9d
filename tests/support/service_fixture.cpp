/*
 * Runs an emulated HTTPS service as a child process and exchanges two files with it: a script the
 * tests write and a request log they read back. The constructor prepares the folder and the
 * script, then launch() picks a certificate, starts the process and takes the port from its first
 * line of output. restart() goes through launch() again with the old port. Requests are not
 * cached: each query parses the log anew, and skipped_ hides what came before the last
 * clear_requests(). The certificates are shared by all instances in the test process.
 */
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/paths.h"
#include "support/peer_process.h"

namespace testsupport {

namespace {

// Held in a static object, so its destructor removes the folder when the process exits. The
// error_code form keeps a failed removal from throwing out of a destructor.
struct CertsHolder {
    ServiceCerts certs;
    ~CertsHolder() {
        std::error_code ignored;
        if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ignored);
    }
};

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 127 can have; hence
    // the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Decodes two digits per byte: "746f" becomes "to".
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

const ServiceCerts& service_certs() {
    static CertsHolder holder;
    static std::once_flag once;
    // If the function throws, the flag stays unset and the next caller tries again. The paths are
    // filled in only after the script succeeded, and later callers share them without running it.
    std::call_once(once, [] {
        const std::string dir = make_temp_dir("morventa-certs");
        const PeerRunResult made = run_peer_command(
            {"/bin/sh", tools_dir() + "/make_test_certs.sh", dir}, {}, std::chrono::seconds(120));
        // exit_code is also -1 when the shell could not start or was killed, so this one check
        // covers those cases too.
        if (made.exit_code != 0)
            throw std::runtime_error("tools/make_test_certs.sh failed (is openssl installed?): " +
                                     made.output);
        ServiceCerts& c = holder.certs;
        c.dir = dir;
        c.ca_file = dir + "/ca.pem";
        c.server_cert = dir + "/server.pem";
        c.server_key = dir + "/server.key";
        c.untrusted_cert = dir + "/untrusted.pem";
        c.untrusted_key = dir + "/untrusted.key";
        c.wronghost_cert = dir + "/wronghost.pem";
        c.wronghost_key = dir + "/wronghost.key";
    });
    return holder.certs;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers)
        if (lower(key) == wanted) return value;
    return std::nullopt;
}

int RecordedRequest::header_count(const std::string& name) const {
    const std::string wanted = lower(name);
    int count = 0;
    for (const auto& header : headers)
        if (lower(header.first) == wanted) ++count;
    return count;
}

nlohmann::json phone_row(const std::string& endpoint, const std::string& first,
                         const std::string& second, const std::string& third,
                         const nlohmann::json& expiry, const nlohmann::json& status) {
    // The third part of the name comes before the first: "Phone", "-", "1" are sent as 0, "1",
    // "Phone", "-".
    return nlohmann::json::array({0, third, first, second, endpoint, expiry, status});
}

FakeService::FakeService(const nlohmann::json& script, ServiceCert cert) : cert_(cert) {
    dir_ = make_temp_dir("morventa-service");
    script_path_ = dir_ + "/script.json";
    log_path_ = dir_ + "/requests.jsonl";
    // The script has to exist before launch(), which passes its path to the service.
    set_script(script);
    launch(0);
}

void FakeService::launch(int port) {
    // The first call in the process makes the certificates, so that time is not taken from the 30
    // seconds allowed for the port below.
    const ServiceCerts& certs = service_certs();
    // The certificate and its key are chosen by the same two tests and must stay a matching pair;
    // a TLS server cannot use a key that belongs to another certificate.
    const std::string& cert_file = cert_ == ServiceCert::Trusted     ? certs.server_cert
                                   : cert_ == ServiceCert::Untrusted ? certs.untrusted_cert
                                                                     : certs.wronghost_cert;
    const std::string& key_file = cert_ == ServiceCert::Trusted     ? certs.server_key
                                  : cert_ == ServiceCert::Untrusted ? certs.untrusted_key
                                                                    : certs.wronghost_key;
    process_ = std::make_unique<PeerProcess>();
    // "-u" turns off Python's output buffering, so the port line arrives as soon as it is printed.
    if (!process_->start({python(), "-u", tools_dir() + "/fake_service.py", "--port",
                          std::to_string(port), "--cert", cert_file, "--key", key_file, "--script",
                          script_path_, "--log", log_path_})) {
        process_.reset();
        ADD_FAILURE() << "could not start " << python();
        return;
    }

    // The first line is "PORT <n>".
    const std::string line =
        process_->read_line(std::chrono::seconds(30)).value_or("(nothing before the time-out)");
    // "PORT 8443" gives 8443. Any other line, the time-out text included, gives 0, as does a PORT
    // line without digits, and all of them fail below.
    port_ = line.rfind("PORT ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
    // After a restart another port counts as a failure, because clients may still hold the old
    // url().
    if (port_ <= 0 || (port != 0 && port_ != port)) {
        port_ = 0;
        ADD_FAILURE() << "fake_service.py did not report its port"
                      << (port != 0 ? " " + std::to_string(port) : std::string())
                      << "; it said: " << line;
    }
}

void FakeService::stop() {
    process_.reset();  // killed by its own id and waited for
}

bool FakeService::restart() {
    // Saved because launch() overwrites port_ with the reported port, or with 0 when that is not
    // the wanted one.
    const int port = port_;
    stop();
    if (port <= 0) return false;
    launch(port);
    return port_ == port;
}

FakeService::~FakeService() {
    // The process goes first: it uses the files in this folder, and Windows normally refuses to
    // delete a file that is open.
    stop();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

platform::ProcessId FakeService::pid() const { return process_ ? process_->id() : -1; }

std::string FakeService::host() {
#ifdef _WIN32
    return "localhost";
#else
    return "127.0.0.1";
#endif
}

std::string FakeService::url() const { return "https://" + host() + ":" + std::to_string(port_); }

void FakeService::set_script(const nlohmann::json& script) {
    // The temporary file is in the same folder, so the rename stays within one file system and
    // replaces the script in a single step.
    const std::string temp = script_path_ + ".new";
    {
        // The inner scope closes the file before the rename; otherwise the service could read a
        // script that is not fully written.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << script.dump();
    }
    std::filesystem::rename(temp, script_path_);
}

std::vector<RecordedRequest> FakeService::read_log() const {
    std::vector<RecordedRequest> requests;
    std::ifstream in(log_path_, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A log that does
    // not exist yet reads as empty text, hence no requests.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    // Only text up to a newline counts as an entry, so a line the service is still writing is left
    // for the next call.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto entry = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        if (!entry.is_object()) continue;
        RecordedRequest request;
        request.method = entry.value("method", "");
        request.path = entry.value("path", "");
        // Headers are [name, value] pairs, not an object, so their order and repeated names
        // survive for header() and header_count().
        for (const auto& header : entry.value("headers", nlohmann::json::array()))
            request.headers.emplace_back(header.at(0).get<std::string>(),
                                         header.at(1).get<std::string>());
        request.body = from_hex(entry.value("body_hex", ""));
        request.form = entry.value("form", nlohmann::json::object());
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::vector<RecordedRequest> all = read_log();
    // Keeps the start iterator in range. With 5 entries and 3 skipped, the last 2 are returned.
    if (skipped_ >= all.size()) return {};
    return std::vector<RecordedRequest>(all.begin() + static_cast<std::ptrdiff_t>(skipped_),
                                        all.end());
}

// The log file is left alone while the service may be writing to it; only the number of entries to
// pass over changes.
void FakeService::clear_requests() { skipped_ = read_log().size(); }

account::ServiceConfig FakeService::config(std::chrono::milliseconds total_timeout,
                                           std::chrono::milliseconds connect_timeout) const {
    account::ServiceConfig config;
    // The address is copied now, so the configuration stays usable after a restart() that gets the
    // same port.
    config.base_url = url();
    config.ca_file = ca_file();
    config.total_timeout = total_timeout;
    config.connect_timeout = connect_timeout;
    return config;
}

std::vector<std::pair<std::string, std::string>> FakeService::environment() const {
    return {{"MORVENTA_SERVICE_URL", url()}, {"MORVENTA_CA_FILE", ca_file()}};
}

account::ServiceConfig service_config(const FakeService& service,
                                      std::chrono::milliseconds total_timeout) {
    // connect_timeout keeps config()'s default of 2 seconds.
    return service.config(total_timeout);
}

}  // namespace testsupport
