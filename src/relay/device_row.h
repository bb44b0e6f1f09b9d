#pragma once

#include <string>

namespace relay {

// One row of the device table: name, relay address, expiry and status, all in text form.
struct DeviceRow {
    std::string name;
    std::string relay_address;
    std::string expiry;
    std::string status;
};

}  // namespace relay
