// The client of the rental service: one HTTPS form POST per query, JSON replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace account {

using json = nlohmann::json;

// Built-in origin of the rental service.
inline constexpr const char* kDefaultServiceUrl = "https://thuephone.morventa.vn";
inline constexpr const char* kServicePath = "/Q7_modun/modun_post.php";

struct ServiceConfig {
    std::string base_url = kDefaultServiceUrl;  // an origin, without a trailing slash
    std::string ca_file;  // PEM bundle to trust in place of the system's; empty: system's
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    // A larger reply body is a failure. A list of 200 phones is about 20 KB; parsing costs up to
    // about 30 bytes of memory per byte of body, so this bound keeps one query near 32 MiB.
    std::size_t max_body = 1u << 20;
};

// The built-in setting, with MORVENTA_SERVICE_URL and MORVENTA_CA_FILE from the environment
// replacing the origin and the trusted certificates when set.
ServiceConfig service_config_from_environment();

// Text form of a JSON value as shown in the window and in messages: a string is its text, an
// integer its decimal digits, another number its shortest form that reads back to the same double
// (the fewest significant digits, in the JSON writer's layout: 2.5, 3.0, 1e+20,
// 3.60289817025577e+16), anything else its JSON text.
std::string text_form(const json& value);

// The JSON text of a value, compact (no spaces), with U+FFFD for bytes of its strings that are
// not UTF-8: how a whole reply is shown in a diagnostic line.
std::string json_text(const json& value);

// The outcome of the query for a token's rented phones.
struct PhoneQuery {
    enum class Kind {
        DeviceList,  // the service answered with "data"; `reply` holds the whole reply
        NoPhones,    // "data" is an empty array: the token has no phones
        // The two failures. The service answered, and not with a device list (a reply without
        // "data", not an object, not JSON, over max_body): the token is refused.
        Refused,
        // No answer from the service: no connection, a time-out, a TLS failure, or an HTTP
        // status of 500 or above without a device list. It may be over a moment later.
        NoAnswer,
    };
    Kind kind = Kind::NoAnswer;
    json reply;  // the device list reply; null for the other kinds

    static PhoneQuery device_list(json reply) { return {Kind::DeviceList, std::move(reply)}; }
    static PhoneQuery no_phones() { return {Kind::NoPhones, nullptr}; }
    static PhoneQuery refused() { return {Kind::Refused, nullptr}; }
    static PhoneQuery no_answer() { return {Kind::NoAnswer, nullptr}; }

    bool is_device_list() const { return kind == Kind::DeviceList; }
    // Either failure: the load opens nothing for it.
    bool is_failure() const { return kind == Kind::Refused || kind == Kind::NoAnswer; }
    bool is_no_answer() const { return kind == Kind::NoAnswer; }
};

inline bool operator==(const PhoneQuery& a, const PhoneQuery& b) {
    return a.kind == b.kind && a.reply == b.reply;
}
inline bool operator!=(const PhoneQuery& a, const PhoneQuery& b) { return !(a == b); }

// application/x-www-form-urlencoded form of a field value: a space becomes "+", A-Z a-z 0-9 and
// "*-._" stay, every other byte becomes "%XX" (upper-case hex).
std::string form_encode(const std::string& value);

// Pure: a reply body as received, decoded by the charset its Content-Type names (UTF-8 when it
// names none or one this client does not know), and parsed as JSON. Nothing unless the whole
// decoded body is one valid JSON text nested at most 512 deep.
std::optional<json> read_reply(std::string body, const std::string& content_type);

// Pure: the outcome of a phone-list query from the reply that arrived whole (its body, its
// Content-Type and its HTTP status), as RentalService::phones returns it: a device list, no
// phones, or else no answer for a status of 500 or above and refused for any other. After a
// successful parse (whatever the reply's shape) the reply's compact JSON text goes to
// `show_reply` (the program writes it as a diagnostic line).
PhoneQuery phone_list_outcome(std::string body, const std::string& content_type, long status,
                              const std::function<void(const std::string&)>& show_reply = {});

// Every query is one HTTPS POST with certificate and host-name verification always on; any
// failure (no answer within the bounds, a body over max_body, a body that is not JSON in the
// charset its Content-Type names) ends in the operation's failure outcome. The HTTP status is
// looked at only to tell the phone query's two failures apart. Calls may be made from any thread,
// several at once.
class RentalService {
public:
    explicit RentalService(ServiceConfig config);

    // A device list with the whole parsed reply; no phones when "data" is an empty array; no
    // answer when none arrived or its status is 500 or above; otherwise (not JSON, not an object,
    // without "data") refused. After a successful parse (whatever the reply's shape) writes the
    // reply as one diagnostic line, in its compact JSON form (dump()).
    PhoneQuery phones(const std::string& token) const;
    // The days left (the second element of the first row under "data"), or nothing on any
    // failure.
    std::optional<json> days_left(const std::string& token) const;
    // The notice under "content", or nothing on any failure.
    std::optional<json> notice() const;

    const ServiceConfig& config() const { return config_; }

private:
    ServiceConfig config_;
};

}  // namespace account
