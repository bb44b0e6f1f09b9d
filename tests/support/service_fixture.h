// The emulated rental service for tests: tools/fake_service.py behind a throwaway CA.
//
//   testsupport::FakeService service(script);        // starts it (HTTPS on 127.0.0.1, port 0)
//   account::RentalService client(service.config());  // trusts only the test CA, short bounds
//   service.set_script(other);                        // takes effect at the next request
//   service.requests();                               // what was sent, oldest first
//
// Script format (full description at the top of tools/fake_service.py), a JSON object:
//   {"tokens": {"<token>": {"phones": [[0, "C", "A", "B", "127.0.0.1:5555", 1700000000, "ON"]],
//                           "days": 5,                      // element 1 of the days row
//                           "days_row": [..],               // optional: the whole days row
//                           "fault": null,                  // see below
//                           "charset": "iso-8859-1",        // optional reply charset
//                           "body": "<text>"}},             // optional: the body, verbatim
//    "notice": "text", "notice_row": {..} (optional), "notice_fault": null,
//    "default_fault": null,      // fault of every request without its own (unknown tokens too)
//    "charset": null}            // charset of every reply
//   Faults: "html" (HTML page, status 500), "status:<code>" (HTML page, that status), "empty_data"
//   ({"data": []}), "array" (top-level array), "no_data" (object without "data"), "data_not_array"
//   ({"data": {..}}), "data_string" ({"data": "text"}), "bad_utf8", "slow:<seconds>", "hold:<path>"
//   (the normal answer once the file exists), "hang" (never answers), "drop" (closes without
//   answering). An unknown token is answered {"error": "token"}, like a refused token.
//
// Certificates are made once per process (tools/make_test_certs.sh, needs openssl) in a temp
// folder removed at exit. The service is ended (killed, by its own id) and waited for when the
// object is destroyed. A Windows test program under Wine has it started on the Linux side (see
// peer_process.h).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "account/rental_service.h"
#include "support/child_process.h"

namespace account {

// How a failed expectation shows a phone query's outcome.
inline void PrintTo(const PhoneQuery& outcome, std::ostream* out) {
    switch (outcome.kind) {
        case PhoneQuery::Kind::DeviceList:
            *out << "device list " << outcome.reply.dump();
            break;
        case PhoneQuery::Kind::NoPhones:
            *out << "no phones";
            break;
        case PhoneQuery::Kind::Refused:
            *out << "refused";
            break;
        case PhoneQuery::Kind::NoAnswer:
            *out << "no answer";
            break;
    }
}

}  // namespace account

namespace testsupport {

class PeerProcess;

// The certificate files of tools/make_test_certs.sh, made once per process.
struct ServiceCerts {
    std::string dir;
    std::string ca_file;                        // the CA the client is given
    std::string server_cert, server_key;        // 127.0.0.1 / localhost, signed by ca_file
    std::string untrusted_cert, untrusted_key;  // 127.0.0.1 / localhost, signed by another CA
    std::string wronghost_cert, wronghost_key;  // signed by ca_file, only for "wrong.example"
};
const ServiceCerts& service_certs();

// Which certificate the service presents.
enum class ServiceCert {
    Trusted,    // valid for 127.0.0.1, signed by the test CA
    Untrusted,  // valid for 127.0.0.1, signed by a CA the client does not trust
    WrongHost,  // signed by the test CA, but for another host name
};

// One request as the service received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;                                          // the raw body bytes
    nlohmann::json form;  // the body parsed as a form: {"t": "...", "tokensite": "..."}

    // The value of the first header with this name (case-insensitive), if any.
    std::optional<std::string> header(const std::string& name) const;
    // How many headers have this name (case-insensitive).
    int header_count(const std::string& name) const;
};

// A phone row as the service sends it: [0, third, first, second, endpoint, expiry, status]; the
// window shows the name first + second + third.
nlohmann::json phone_row(const std::string& endpoint, const std::string& first = "Phone",
                         const std::string& second = "-", const std::string& third = "1",
                         const nlohmann::json& expiry = "2030-01-01",
                         const nlohmann::json& status = "ON");

class FakeService {
public:
    // Starts the service with `script` (default: no tokens). Fails the current test (gtest
    // ADD_FAILURE) and leaves port() == 0 when it cannot be started.
    explicit FakeService(const nlohmann::json& script = nlohmann::json::object(),
                         ServiceCert cert = ServiceCert::Trusted);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    platform::ProcessId pid() const;
    // The host name the client uses: "127.0.0.1"; "localhost" on Windows, whose Schannel matches
    // a certificate against DNS names only.
    static std::string host();
    std::string url() const;  // "https://<host()>:<port>"
    std::string ca_file() const { return service_certs().ca_file; }
    const std::string& script_path() const { return script_path_; }
    const std::string& log_path() const { return log_path_; }

    // Ends the service (killed, by its own id): from then on its port refuses connections.
    // port() and url() keep their values.
    void stop();
    // Stops the service if it runs and starts it again on the same port, with the same script,
    // certificate and request log. False (and a test failure) when that port cannot be had.
    bool restart();

    // Replaces the script (atomically: written beside it, then renamed over it).
    void set_script(const nlohmann::json& script);
    // Requests received since start (or since the last clear_requests()), oldest first.
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // A client configuration for this service: its url, the test CA, and short bounds.
    account::ServiceConfig config(
        std::chrono::milliseconds total_timeout = std::chrono::seconds(5),
        std::chrono::milliseconds connect_timeout = std::chrono::seconds(2)) const;
    // The environment a child program needs to use it: {"MORVENTA_SERVICE_URL", url()} and
    // {"MORVENTA_CA_FILE", ca_file()}.
    std::vector<std::pair<std::string, std::string>> environment() const;

private:
    std::vector<RecordedRequest> read_log() const;
    void launch(int port);  // 0: any free port

    ServiceCert cert_;
    std::string dir_;
    std::string script_path_;
    std::string log_path_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
    std::size_t skipped_ = 0;  // log lines dropped by clear_requests()
};

// A ServiceConfig for `service` (same as service.config(...)).
account::ServiceConfig service_config(
    const FakeService& service, std::chrono::milliseconds total_timeout = std::chrono::seconds(5));

}  // namespace testsupport
