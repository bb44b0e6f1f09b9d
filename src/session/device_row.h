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

// What a phone's status shows, in the window's status cell and in the console's lines alike:
// "LỖI ADB" while its "adb connect" could not run, "ADB ĐÃ NGẮT" while adb does not hold it,
// "MẤT KẾT NỐI" while its relay cannot reach it, else the service's status. Not attached to adb
// at all comes before a link to the phone that fails.
constexpr const char* kNoAdbText = "LỖI ADB";
constexpr const char* kDetachedText = "ADB ĐÃ NGẮT";
constexpr const char* kLostLinkText = "MẤT KẾT NỐI";
inline std::string shown_status(const DeviceRow& row) {
    if (!row.adb_error.empty()) return kNoAdbText;
    if (row.detached_from_adb) return kDetachedText;
    if (!row.link_error.empty()) return kLostLinkText;
    return row.status;
}

}  // namespace session
