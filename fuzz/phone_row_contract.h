// The contract of the reading of one phone row, shared by the reply and row fuzzers: a
// row is accepted only with a usable host and port, and the phone it gives is the row's own.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <string>
#include <vector>

#include "account/phone_rows.h"
#include "contract.h"

namespace fuzzing {

using account::json;

// 0.0.0.0 as the resolver reads a host that is a number: one to four dot-separated parts, each
// a zero written in decimal or octal ("0", "000") or in hex ("0x0", "0X00", or "0x" alone).
inline bool is_zero_address(const std::string& host) {
    std::vector<std::string> parts(1);
    for (const char c : host) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    if (parts.size() > 4) return false;
    for (std::string part : parts) {
        if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            part.erase(0, 2);
            if (part.empty()) continue;
        }
        if (part.empty() || part.find_first_not_of('0') != std::string::npos) return false;
    }
    return true;
}

// A control character anywhere in the host: C0, DEL, or a C1 control (U+0080 to U+009F) written
// as a two-byte UTF-8 character.
inline bool has_control(const std::string& host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        const auto c = static_cast<unsigned char>(host[i]);
        if (c < 0x20 || c == 0x7F) return true;
        const auto next = i + 1 < host.size() ? static_cast<unsigned char>(host[i + 1]) : 0;
        if (c >= 0xC0 && c < 0xE0 && (next & 0xC0) == 0x80) {
            const unsigned code = (c & 0x1Fu) << 6 | (next & 0x3Fu);
            if (code >= 0x80 && code <= 0x9F) return true;
        }
    }
    return false;
}

inline void check_row(const json& row) {
    const std::optional<account::PhoneRow> phone = account::read_phone_row(row);
    if (!phone) return;
    CONTRACT(row.is_array() && row.size() >= 7, "a row of fewer than seven elements is accepted");
    for (int i = 1; i <= 4; ++i)
        CONTRACT(row[i].is_string(), "a name part or endpoint is not text");
    const std::string& endpoint = row[4].get_ref<const std::string&>();
    CONTRACT(phone->name == row[2].get<std::string>() + "-" + row[3].get<std::string>() + "-" +
                                row[1].get<std::string>(),
             "the display name is not A-B-C");
    CONTRACT(!phone->host.empty(), "an empty host is accepted");
    CONTRACT(phone->host.find(' ') == std::string::npos, "a host with a space is accepted");
    CONTRACT(!has_control(phone->host), "a host with a control character is accepted");
    CONTRACT(!is_zero_address(phone->host), "the unspecified address is accepted as a host");
    std::error_code error;
    const auto address = asio::ip::make_address_v4(phone->host, error);
    CONTRACT(error || !address.is_unspecified(), "0.0.0.0 is accepted as a host");
    CONTRACT(phone->port >= 1 && phone->port <= 65535, "a port out of range is accepted");
    const std::size_t colon = endpoint.find(':');
    CONTRACT(colon != std::string::npos && endpoint.find(':', colon + 1) == std::string::npos,
             "an endpoint without exactly one colon is accepted");
    CONTRACT(endpoint.substr(0, colon) == phone->host, "the host is not the endpoint's");
    const std::string port_text = endpoint.substr(colon + 1);
    CONTRACT(!port_text.empty() && port_text.size() <= 5 &&
                 port_text.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoi(port_text) == phone->port,
             "the port is not the endpoint's decimal port");
}

}  // namespace fuzzing
