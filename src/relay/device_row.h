#pragma once

#include <string>

namespace relay {

// One row of the device table: name, relay address, expiry and status, all in text form.
struct DeviceRow {
    std::string ThietBi;
    std::string IpNoiBo;
    std::string HetHan;
    std::string TrangThai;
};

}  // namespace relay
