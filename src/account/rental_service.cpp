#include "account/rental_service.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "diag/diag.h"
#include "text/json_nesting.h"
#include "text/utf8.h"

namespace account {

namespace {

// libcurl's global set-up, done once and never undone: queries run on many threads, and some may
// still be running while the process ends.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

std::string form_encode(const std::string& value) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const unsigned char c : value) {
        if (std::isalnum(c) && c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The charset parameter of a Content-Type value, lower-cased; empty when it names none.
std::string charset_of(const std::string& content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string::npos) {
        const std::size_t next = content_type.find(';', pos + 1);
        const std::string param = content_type.substr(
            pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const std::size_t eq = param.find('=');
        if (eq != std::string::npos && lower(trim(param.substr(0, eq))) == "charset") {
            std::string value = trim(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return lower(value);
        }
        pos = next;
    }
    return {};
}

// The reply body as UTF-8 text, decoded by the charset its Content-Type names. UTF-8 (and
// US-ASCII, a subset of it) pass unchanged, as does a charset this client does not know; the
// JSON reader then rejects whatever is not valid UTF-8.
std::string decode_body(std::string body, const std::string& content_type) {
    const std::string charset = charset_of(content_type);
    const bool latin1 = charset == "iso-8859-1" || charset == "iso8859-1" ||
                        charset == "iso_8859-1" || charset == "latin1" || charset == "latin-1" ||
                        charset == "l1";
    const bool cp1252 = charset == "windows-1252" || charset == "cp1252" || charset == "x-cp1252";
    if (cp1252) return text::cp1252_to_utf8(body);
    if (latin1) return text::latin1_to_utf8(body);
    return body;
}

constexpr std::size_t kMaxNesting = 512;

struct Transfer {
    std::string body;
    std::size_t max_body = 0;
    bool over_bound = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (bytes > transfer->max_body - transfer->body.size()) {
        transfer->over_bound = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    transfer->body.append(data, bytes);
    return bytes;
}

long clamp_ms(std::chrono::milliseconds value) {
    // libcurl reads 0 as "no bound"; the smallest bound it can be given is one millisecond.
    return static_cast<long>(
        std::clamp<std::chrono::milliseconds::rep>(value.count(), 1, 0x7FFFFFFF));
}

// What one POST came to.
struct Reply {
    // The service answered: its whole reply arrived, or more of it than max_body. False when the
    // request could not be sent, or the answer did not arrive in full within the bounds.
    bool answered = false;
    long status = 0;                  // the HTTP status, once one arrived
    std::optional<std::string> body;  // the body as received, when it arrived whole
    std::string content_type;         // its Content-Type; empty when it names none
};

// A diagnostic line for a request that got no answer, with libcurl's account of why: without it a
// refused certificate, a refused connection and a time-out all look alike to whoever reads the log.
void note_no_answer(const std::string& url, const std::string& why) {
    diag::line("Rental service: no answer from " + url + ": " + why);
}

// One POST of `form` to the service.
Reply post(const ServiceConfig& config, const std::string& form) {
    const std::string url = config.base_url + kServicePath;
    if (!curl_ready()) {
        note_no_answer(url, "libcurl could not be set up");
        return {};
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        note_no_answer(url, "libcurl could not be set up");
        return {};
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers,
                                "Content-Type: application/x-www-form-urlencoded; charset=UTF-8");
    headers = curl_slist_append(headers, "Expect:");  // no "100-continue" round trip

    Transfer transfer;
    transfer.max_body = config.max_body;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, config.ca_file.c_str());
    } else {
        // Where libcurl is built on OpenSSL for Windows, trust the system's store as Schannel
        // would; elsewhere libcurl ignores this and uses its built-in bundle.
        curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(config.connect_timeout));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, clamp_ms(config.total_timeout));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config.max_body));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    char error_text[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode result = curl_easy_perform(curl);
    Reply reply;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status) != CURLE_OK)
        reply.status = 0;
    std::string content_type;
    if (result == CURLE_OK) {
        char* value = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &value) == CURLE_OK && value != nullptr)
            content_type = value;
    }
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (result == CURLE_OK) {
        reply.answered = true;
        reply.body = std::move(transfer.body);
        reply.content_type = std::move(content_type);
    } else {
        reply.answered = transfer.over_bound || result == CURLE_FILESIZE_EXCEEDED;
        if (!reply.answered)
            note_no_answer(url, error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    }
    return reply;
}

// The reply to `form` parsed as JSON; nothing when the request fails or the body is not JSON.
std::optional<json> query(const ServiceConfig& config, const std::string& form) {
    Reply reply = post(config, form);
    if (!reply.body) return std::nullopt;
    return read_reply(std::move(*reply.body), reply.content_type);
}

// The array under "data" of an object reply, or nullptr.
const json* data_array(const json& reply) {
    if (!reply.is_object()) return nullptr;
    const auto it = reply.find("data");
    if (it == reply.end() || !it->is_array()) return nullptr;
    return &*it;
}

}  // namespace

std::optional<json> read_reply(std::string body, const std::string& content_type) {
    const std::string text = decode_body(std::move(body), content_type);
    // The JSON reader takes a NUL for the end of its input and would accept a valid prefix. No
    // JSON text holds one (not even inside a string), so a body with one is not JSON.
    if (text.find('\0') != std::string::npos || text::json_nesting_depth(text) > kMaxNesting)
        return std::nullopt;
    json reply = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded()) return std::nullopt;
    return reply;
}

PhoneQuery phone_list_outcome(std::string body, const std::string& content_type, long status,
                              const std::function<void(const std::string&)>& show_reply) {
    std::optional<json> reply = read_reply(std::move(body), content_type);
    if (reply) {
        if (show_reply) show_reply(json_text(*reply));
        const auto data = reply->is_object() ? reply->find("data") : reply->end();
        if (reply->is_object() && data != reply->end()) {
            if (data->is_array() && data->empty()) return PhoneQuery::no_phones();
            return PhoneQuery::device_list(std::move(*reply));
        }
    }
    // Not a device list. A server in trouble (a status of 500 or above, often a gateway's page
    // while the service restarts) has not answered for the token any more than a lost connection.
    if (status >= 500) return PhoneQuery::no_answer();
    return PhoneQuery::refused();
}

ServiceConfig service_config_from_environment() {
    ServiceConfig config;
    if (const char* url = std::getenv("MORVENTA_SERVICE_URL"); url != nullptr && *url != '\0') {
        config.base_url = url;
        while (!config.base_url.empty() && config.base_url.back() == '/')
            config.base_url.pop_back();
    }
    if (const char* ca = std::getenv("MORVENTA_CA_FILE"); ca != nullptr && *ca != '\0')
        config.ca_file = ca;
    return config;
}

RentalService::RentalService(ServiceConfig config) : config_(std::move(config)) {}

PhoneQuery RentalService::phones(const std::string& token) const {
    Reply answer = post(config_, "t=api-get-maythue&tokensite=" + form_encode(token));
    if (!answer.body) {
        // Nothing to read: none arrived (no answer), or more than max_body (answered).
        return !answer.answered || answer.status >= 500 ? PhoneQuery::no_answer()
                                                        : PhoneQuery::refused();
    }
    return phone_list_outcome(std::move(*answer.body), answer.content_type, answer.status,
                              [](const std::string& text) { diag::line(text); });
}

std::optional<json> RentalService::days_left(const std::string& token) const {
    const std::optional<json> reply =
        query(config_, "t=api-get-ngay&tokensite=" + form_encode(token));
    if (!reply) return std::nullopt;
    const json* data = data_array(*reply);
    if (data == nullptr || data->empty()) return std::nullopt;
    const json& row = data->front();
    if (!row.is_array() || row.size() < 3) return std::nullopt;
    return row[1];
}

std::optional<json> RentalService::notice() const {
    const std::optional<json> reply = query(config_, "t=api-get-thongbao");
    if (!reply) return std::nullopt;
    const json* data = data_array(*reply);
    if (data == nullptr || data->empty()) return std::nullopt;
    const json& first = data->front();
    if (!first.is_object()) return std::nullopt;
    const auto content = first.find("content");
    if (content == first.end()) return std::nullopt;
    return *content;
}

}  // namespace account
