#pragma once

#include <string>

namespace session {

// One row of the device table: name, relay address, expiry and status in text form, as the
// service's answer gives them, and the relay's last failure to reach the phone.
struct DeviceRow {
    std::string name;
    std::string relay_address;
    std::string expiry;
    std::string status;
    // Why the relay's last dial of the phone failed ("Connection refused", ...); empty while the
    // relay reaches it.
    std::string link_error;
    // Why the last "adb connect" of its relay could not run ("ADB\adb.exe could not be run");
    // empty once one ran.
    std::string adb_error = {};
};

inline bool operator==(const DeviceRow& a, const DeviceRow& b) {
    return a.name == b.name && a.relay_address == b.relay_address && a.expiry == b.expiry &&
           a.status == b.status && a.link_error == b.link_error && a.adb_error == b.adb_error;
}
inline bool operator!=(const DeviceRow& a, const DeviceRow& b) { return !(a == b); }

}  // namespace session
