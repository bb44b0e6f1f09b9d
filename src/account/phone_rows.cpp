#include "account/phone_rows.h"

namespace account {

namespace {

// A decimal whole number from 1 to 65535, digits only.
std::optional<int> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

// "0", "0.0.0.0" and the other spellings of 0.0.0.0 that the resolver reads as a number (one to
// four parts, each a zero in decimal, octal or hex): dialled, it reaches this computer itself.
bool is_unspecified_ipv4(const std::string& host) {
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        const std::size_t dot = host.find('.', start);
        const std::string part =
            host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (++parts > 4) return false;
        const bool hex = part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        if (part.empty() || part.find_first_not_of('0', hex ? 2 : 0) != std::string::npos)
            return false;
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// A host that can be dialled as the phone's: not empty (the resolver makes an empty host this
// computer's own loopback), no space, NUL or other control character (the resolver stops at a NUL;
// a line break splits the diagnostic line, and U+0085, a C1 control, is a line break to some
// readers of the log), and not the unspecified address. Loopback hosts are usable: emulated
// phones live there.
bool is_usable_host(const std::string& host) {
    if (host.empty()) return false;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c <= 0x20 || c == 0x7F) return false;
        // The C1 controls U+0080 to U+009F are C2 80 to C2 9F in UTF-8; C2 never continues a
        // character, so the pair is one wherever it stands.
        const unsigned char next =
            i + 1 < host.size() ? static_cast<unsigned char>(host[i + 1]) : 0;
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
    }
    return !is_unspecified_ipv4(host);
}

}  // namespace

// Row: [?, C, A, B, "host:port", expiry, status, ...]; the name is A-B-C.
std::optional<PhoneRow> read_phone_row(const json& row) {
    if (!row.is_array() || row.size() < 7) return std::nullopt;
    if (!row[1].is_string() || !row[2].is_string() || !row[3].is_string() || !row[4].is_string())
        return std::nullopt;
    const std::string& endpoint = row[4].get_ref<const std::string&>();
    const auto colon = endpoint.find(':');
    if (colon == std::string::npos || endpoint.find(':', colon + 1) != std::string::npos)
        return std::nullopt;
    const auto port = parse_port(endpoint.substr(colon + 1));
    if (!port || !is_usable_host(endpoint.substr(0, colon))) return std::nullopt;
    PhoneRow phone;
    phone.name = row[2].get<std::string>() + "-" + row[3].get<std::string>() + "-" +
                 row[1].get<std::string>();
    phone.host = endpoint.substr(0, colon);
    phone.port = *port;
    phone.expiry = text_form(row[5]);
    phone.status = text_form(row[6]);
    return phone;
}

std::vector<PhoneRow> usable_phones(const PhoneQuery& phones) {
    std::vector<PhoneRow> out;
    if (!phones.is_device_list() || !phones.reply.is_object()) return out;
    const auto data = phones.reply.find("data");
    if (data == phones.reply.end() || !data->is_array()) return out;
    for (const json& row : *data) {
        std::optional<PhoneRow> phone = read_phone_row(row);
        if (!phone) break;
        out.push_back(std::move(*phone));
    }
    return out;
}

}  // namespace account
