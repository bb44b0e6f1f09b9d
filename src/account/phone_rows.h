// Reading the rows of the service's phone-list reply: which phones a token has, and where each
// one is reached.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/rental_service.h"

namespace account {

// One usable row of a device list reply.
struct PhoneRow {
    std::string name;  // display name
    std::string host;
    int port = 0;
    std::string expiry;
    std::string status;

    // "<host>:<port>", the phone's endpoint as the reply gives it.
    std::string endpoint() const { return host + ":" + std::to_string(port); }
};

// Pure: a row of a device list reply, [?, C, A, B, "host:port", expiry, status, ...], read as
// the phone it names (display name A-B-C); nothing when the row is unusable. Usable: at least
// seven elements, texts in 1 to 4, an endpoint with exactly one ":", a decimal port from 1 to
// 65535, and a host that can be dialled (not empty, no space, NUL or other control character:
// C0, DEL, or a C1 control written in UTF-8; not the unspecified address "0" / "0.0.0.0").
std::optional<PhoneRow> read_phone_row(const json& row);

// Pure: the phones of a query's outcome: the usable rows of the reply's "data" in reply order,
// up to the first unusable one; none for anything but a device list with a list of rows.
std::vector<PhoneRow> usable_phones(const PhoneQuery& phones);

}  // namespace account
