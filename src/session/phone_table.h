// The session's live table: the tokens in the last load's file order, per token its phones by
// endpoint (each with its relay, adb address and row), and the rows as the events have shown
// them. Used inside the session only; every call is made with the session's lock held, so that
// the events it tells come one at a time and in the order of the changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "account/phone_rows.h"
#include "relay/relay.h"
#include "session/device_row.h"
#include "session/session.h"

namespace session {

// One phone the session holds.
struct Phone {
    std::uint64_t id = 0;
    std::string endpoint;
    std::shared_ptr<relay::Relay> relay;
    DeviceRow row;
    bool dirty = false;  // its row changed since the window was last told
    // While the relay cannot reach the phone: since when, and how many dials failed.
    bool unreachable = false;
    std::chrono::steady_clock::time_point since;
    std::size_t failed_dials = 0;
    // What adb holds of it: its state in adb's last device list (empty: not listed), the
    // "adb connect"s of it running now, whether one has ended, and whether the last one ended
    // with the phone not listed and adb's word on it is still awaited (late_look).
    std::string adb_state;
    std::size_t connects_running = 0;
    bool connect_ended = false;
    bool awaiting_listing = false;
};

// A phone let go of: its adb address, to detach, and its relay, to stop after that.
struct Letting {
    std::string address;
    std::shared_ptr<relay::Relay> relay;
};

// What a change of the table leaves for adb: the phones to detach and the addresses to attach.
struct AdbWork {
    std::vector<Letting> letting_go;
    std::vector<std::string> attaching;
};

class PhoneTable {
public:
    // Opens the relay of a new phone, whose id is given; null when no listener can be had.
    using OpenRelay =
        std::function<std::shared_ptr<relay::Relay>(const account::PhoneRow&, std::uint64_t id)>;

    explicit PhoneTable(const Events& events) : events_(events) {}

    // Applies the usable phones a device list, no phones or a refusal gave for `token`: the
    // phones still listed keep their relays (their rows updated), the new ones get a relay, the
    // others are let go of. Nothing changes for a token the last load did not have.
    AdbWork apply(const std::string& token, const std::vector<account::PhoneRow>& listed,
                  const OpenRelay& open_relay);
    // The tokens of a load, in file order: every token no longer there is let go of.
    std::vector<Letting> set_order(const std::vector<std::string>& tokens);

    // An "adb connect" of the phone at `address` starts.
    void connect_started(const std::string& address);
    // It ended; `error`: why it could not run, shown in the row until one runs (empty when it
    // ran). True when adb's device list does not show the phone yet: its word may still be on
    // the way, and late_look() is to be called a moment later.
    bool connect_ended(const std::string& address, const std::string& error);
    // adb's devices (serial -> state) as its server lists them now; an empty list once the
    // server has gone. Until the first one, nothing is known of what adb holds and no row says
    // it is detached.
    void set_adb_devices(std::map<std::string, std::string> devices);
    // A moment after a connect ended with the phone not listed: a phone adb still does not list
    // (and no connect of which runs) is detached.
    void late_look(const std::string& address);
    // The adb addresses of every phone held, in row order, and of those adb does not hold (and
    // no connect of which runs).
    std::vector<std::string> addresses() const;
    std::vector<std::string> detached_addresses() const;
    // What the relay of phone `id` reports of a dial: the row shows a failure's reason until a
    // dial succeeds, and the log gets one line when the phone becomes unreachable and one when
    // it is back.
    void dialled(std::uint64_t id, const std::error_code& error);

    // The adb addresses of `tokens`' phones, and how many of them are neither missing adb nor
    // unreachable (whose handshakes a load waits for).
    std::size_t awaited(const std::set<std::string>& tokens,
                        std::vector<std::string>& addresses) const;
    // The phones held now, in row order.
    std::vector<PhoneView> view() const;
    // The endpoint and the relay port of each of `token`'s phones.
    std::vector<std::pair<std::string, int>> relay_ports(const std::string& token) const;
    // Empties the table, handing back every relay (to be stopped without the lock).
    std::vector<std::shared_ptr<relay::Relay>> take_relays();

private:
    void tell(PhoneEvent::Kind kind, const Phone& phone, std::size_t position) const;
    std::size_t shown_at(std::uint64_t id) const;
    void tell_removed(const Phone& phone);
    // Brings the rows the window shows to the session's order and rows.
    void tell_changes();
    Phone* find_phone(std::uint64_t id);
    Phone* find_address(const std::string& address);
    // Whether adb holds the phone, from what is known now; the row is marked changed if that
    // changes what it shows. A phone not shown as detached is not marked so while a connect of
    // it runs or its word is awaited; one shown so stays so until adb lists it.
    void judge_attached(Phone& phone);

    const Events& events_;
    std::vector<std::string> order_;                  // tokens in the last load's file order
    std::map<std::string, std::vector<Phone>> held_;  // token -> phones in the service's order
    std::vector<std::uint64_t> shown_;                // phone ids in the order of the rows
    std::uint64_t next_id_ = 1;
    bool adb_devices_known_ = false;
    std::map<std::string, std::string> adb_devices_;  // serial -> state
};

}  // namespace session
