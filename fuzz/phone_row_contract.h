// The contract of the relay's reading of one phone row, shared by the reply and row fuzzers: a
// row is accepted only with a usable host and port, and the phone it gives is the row's own.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <string>

#include "contract.h"
#include "relay/relay.h"

namespace fuzzing {

using relay::json;

// 0.0.0.0 written as one to four dot-separated runs of zeros ("0", "00.0", "0.0.0.0").
inline bool all_zero_dotted(const std::string& host) {
    if (host.empty() || host.find_first_not_of("0.") != std::string::npos) return false;
    std::size_t parts = 1;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] != '.') continue;
        ++parts;
        if (i == 0 || i + 1 == host.size() || host[i + 1] == '.') return false;
    }
    return parts <= 4;
}

inline void check_row(const json& row) {
    const std::optional<relay::PhoneRow> phone = relay::read_phone_row(row);
    if (!phone) return;
    CONTRACT(row.is_array() && row.size() >= 7, "a row of fewer than seven elements is accepted");
    for (int i = 1; i <= 4; ++i)
        CONTRACT(row[i].is_string(), "a name part or endpoint is not text");
    const std::string& endpoint = row[4].get_ref<const std::string&>();
    CONTRACT(phone->name == row[2].get<std::string>() + "-" + row[3].get<std::string>() + "-" +
                                row[1].get<std::string>(),
             "the display name is not A-B-C");
    CONTRACT(!phone->host.empty(), "an empty host is accepted");
    for (const unsigned char c : phone->host)
        CONTRACT(c > 0x20 && c != 0x7F, "a host with a space or control character is accepted");
    CONTRACT(!all_zero_dotted(phone->host), "the unspecified address is accepted as a host");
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
