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
    // adb does not hold the phone: a connect of its relay has run and adb's device list lacks it
    // (someone detached it, or adb's server went away). A load or a reconnect attaches it again.
    bool detached_from_adb = false;
};

inline bool operator==(const DeviceRow& a, const DeviceRow& b) {
    return a.name == b.name && a.relay_address == b.relay_address && a.expiry == b.expiry &&
           a.status == b.status && a.link_error == b.link_error && a.adb_error == b.adb_error &&
           a.detached_from_adb == b.detached_from_adb;
}
inline bool operator!=(const DeviceRow& a, const DeviceRow& b) { return !(a == b); }

}  // namespace session
