// The client of the rental service: one HTTPS form POST per query, JSON replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace account {

using json = nlohmann::json;

// The two texts that stand for "no phones" and "failure" in place of a device list reply.
inline constexpr const char* kNoRe = "No_re";
inline constexpr const char* kSaiToken = "Sai_Token";

// Built-in origin of the rental service.
inline constexpr const char* kDefaultServiceUrl = "https://thuephone.morventa.vn";
inline constexpr const char* kServicePath = "/Q7_modun/modun_post.php";

struct ServiceConfig {
    std::string base_url = kDefaultServiceUrl;  // an origin, without a trailing slash
    std::string ca_file;  // PEM bundle to trust in place of the system's; empty: system's
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
    std::size_t max_body = 16u << 20;  // a larger reply body is a failure
};

// The built-in setting, with MORVENTA_SERVICE_URL and MORVENTA_CA_FILE from the environment
// replacing the origin and the trusted certificates when set.
ServiceConfig service_config_from_environment();

// Text form of a JSON value as shown in the window and in messages: a string is its text, an
// integer its decimal digits, another number its shortest exact decimal form, anything else
// its JSON text.
std::string text_form(const json& value);

// True when `outcome` is a device list reply (not one of the two texts).
bool is_device_list(const json& outcome);

// Every query is one HTTPS POST with certificate and host-name verification always on; any
// failure (no answer within the bounds, a body over max_body, a body that is not JSON in the
// charset its Content-Type names) ends in the operation's failure outcome. The HTTP status is not
// looked at. Calls may be made from any thread, several at once.
class RentalService {
public:
    explicit RentalService(ServiceConfig config);

    // The whole parsed reply; or the JSON string "No_re" when "data" is an empty array; or the
    // JSON string "Sai_Token" on any failure. After a successful parse (whatever the reply's
    // shape) writes the reply as one diagnostic line, in its compact JSON form (dump()).
    json Get_Data_thuephone(const std::string& token) const;
    // `SoNgay`, or nothing on any failure.
    std::optional<json> Get_Data_ngay(const std::string& token) const;
    // The notice under "content", or nothing on any failure.
    std::optional<json> Get_Data_thongbao() const;

    const ServiceConfig& config() const { return config_; }

private:
    ServiceConfig config_;
};

}  // namespace account
