/*
 * Keeps the held phones and the rows already told to the listener in step. A change first alters
 * the held phones and marks the touched rows dirty; tell_changes then walks them in token order
 * and tells what differs. That walk only adds, moves and changes rows, so phones let go of must be
 * told through tell_removed before they leave the table. adb's listings and the ends of connects
 * meet in judge_attached, which decides the detached flag. Relays to stop and addresses to attach
 * are handed back to the caller, not acted on here.
 */
#include "session/phone_table.h"

#include <algorithm>
#include <utility>

#include "diag/diag.h"
#include "session/phone_list.h"

namespace session {

using Clock = std::chrono::steady_clock;

// --- events ------------------------------------------------------------------------------

void PhoneTable::tell(PhoneEvent::Kind kind, const Phone& phone, std::size_t position) const {
    if (events_.phone)
        events_.phone(PhoneEvent{kind, phone.id, position, phone.row, phone.endpoint});
}

// Gives shown_.size() for a phone that is not shown, which callers test for.
std::size_t PhoneTable::shown_at(std::uint64_t id) const {
    return std::size_t(std::find(shown_.begin(), shown_.end(), id) - shown_.begin());
}

// The position told is the row's place just before it goes, counted after earlier removals: with
// ids 1, 2, 3 shown, removing 1 and then 2 tells position 0 twice.
void PhoneTable::tell_removed(const Phone& phone) {
    const std::size_t at = shown_at(phone.id);
    if (at == shown_.size()) return;
    shown_.erase(shown_.begin() + std::ptrdiff_t(at));
    tell(PhoneEvent::Kind::Removed, phone, at);
}

// A phone not shown yet is added at its place, one shown elsewhere is moved there, one whose row
// changed is changed.
void PhoneTable::tell_changes() {
    // Rows before position already match the table. With ids 1, 2 shown and 2, 1 wanted, 2 is
    // taken from place 1, put at 0 and told there; 1 then already stands at 1 and is told only if
    // dirty.
    std::size_t position = 0;
    for (const std::string& token : order_) {
        auto found = held_.find(token);
        if (found == held_.end()) continue;
        for (Phone& phone : found->second) {
            if (position < shown_.size() && shown_[position] == phone.id) {
                if (phone.dirty) tell(PhoneEvent::Kind::Changed, phone, position);
            } else {
                // Ids are unique and the places before position belong to phones already walked,
                // so at is never below position and the erase cannot shift the finished part.
                const std::size_t at = shown_at(phone.id);
                const bool moved = at != shown_.size();
                if (moved) shown_.erase(shown_.begin() + std::ptrdiff_t(at));
                shown_.insert(shown_.begin() + std::ptrdiff_t(position), phone.id);
                tell(moved ? PhoneEvent::Kind::Changed : PhoneEvent::Kind::Added, phone, position);
            }
            phone.dirty = false;
            ++position;
        }
    }
}

Phone* PhoneTable::find_phone(std::uint64_t id) {
    for (auto& entry : held_)
        for (Phone& phone : entry.second)
            if (phone.id == id) return &phone;
    return nullptr;
}

// --- the comparison ----------------------------------------------------------------------

AdbWork PhoneTable::apply(const std::string& token, const std::vector<account::PhoneRow>& listed,
                          const OpenRelay& open_relay) {
    AdbWork work;
    // An answer can arrive after a load has dropped its token. Holding its phones would keep
    // relays that no row shows.
    if (std::find(order_.begin(), order_.end(), token) == order_.end()) return work;
    // This makes an empty entry for a token without phones; it is erased below if none is gained.
    std::vector<Phone>& phones = held_[token];
    std::vector<std::string> held_endpoints, listed_endpoints;
    for (const Phone& phone : phones) held_endpoints.push_back(phone.endpoint);
    for (const account::PhoneRow& row : listed) listed_endpoints.push_back(row.endpoint());
    const PhoneListChange change = compare_phone_lists(held_endpoints, listed_endpoints);

    // The indexes point into phones, which keeps its size until the new list replaces it. The
    // relay pointer is copied, so the relay outlives the phone's entry.
    for (const std::size_t index : change.removed) {
        tell_removed(phones[index]);
        work.letting_go.push_back({phones[index].row.relay_address, phones[index].relay});
    }
    std::vector<Phone> next;
    for (const PhoneListChange::Listed& entry : change.listed) {
        const account::PhoneRow& row = listed[entry.index];
        if (entry.held) {
            // Moving is sound because a held index occurs at most once in change.listed. The phone
            // keeps its id, relay and adb state.
            Phone phone = std::move(phones[*entry.held]);
            // Not attached yet, as adb could not be run: attached now.
            if (!phone.row.adb_error.empty()) work.attaching.push_back(phone.row.relay_address);
            // Only the service's three fields are compared and copied, so an unchanged answer
            // tells no event and the link and adb errors stay.
            if (phone.row.name != row.name || phone.row.expiry != row.expiry ||
                phone.row.status != row.status) {
                phone.row.name = row.name;
                phone.row.expiry = row.expiry;
                phone.row.status = row.status;
                phone.dirty = true;
            }
            next.push_back(std::move(phone));
            continue;
        }
        Phone phone;
        // The id is fixed before the relay opens, as the relay's dials are reported by id. It is
        // used up even if no relay can be had.
        phone.id = next_id_++;
        phone.endpoint = row.endpoint();
        phone.relay = open_relay(row, phone.id);
        if (!phone.relay) continue;  // no listener to be had: this phone waits for the next answer
        phone.row = DeviceRow{row.name, phone.relay->address(), row.expiry, row.status, "", ""};
        judge_attached(phone);  // what adb lists already, should a phone be back on its port
        diag::line(phone.row.relay_address + "  -  " + phone.endpoint);
        work.attaching.push_back(phone.row.relay_address);
        next.push_back(std::move(phone));
    }
    // After the erase, phones refers to nothing and must not be used.
    if (next.empty())
        held_.erase(token);
    else
        phones = std::move(next);
    tell_changes();
    return work;
}

// Each token must occur once, as run_load passes them: tell_changes would walk a repeated token's
// phones twice and lose its place.
std::vector<Letting> PhoneTable::set_order(const std::vector<std::string>& tokens) {
    std::vector<Letting> letting_go;
    const std::set<std::string> kept(tokens.begin(), tokens.end());
    for (auto entry = held_.begin(); entry != held_.end();) {
        if (kept.count(entry->first)) {
            ++entry;
            continue;
        }
        for (const Phone& phone : entry->second) {
            tell_removed(phone);
            letting_go.push_back({phone.row.relay_address, phone.relay});
        }
        entry = held_.erase(entry);
    }
    order_ = tokens;
    tell_changes();  // tokens that changed places take their rows with them
    return letting_go;
}

// --- a phone's adb and link state ----------------------------------------------------------

Phone* PhoneTable::find_address(const std::string& address) {
    for (auto& entry : held_)
        for (Phone& phone : entry.second)
            if (phone.row.relay_address == address) return &phone;
    return nullptr;
}

// Being listed in any non-empty state clears the flag. Setting it needs a known listing, an ended
// connect, none running and no awaited word; otherwise the flag stays as it was. Only dirty is set
// here, so the caller must follow with tell_changes.
void PhoneTable::judge_attached(Phone& phone) {
    auto listed = adb_devices_.find(phone.row.relay_address);
    phone.adb_state = listed == adb_devices_.end() ? std::string() : listed->second;
    bool detached = phone.row.detached_from_adb;
    if (!phone.adb_state.empty()) {
        detached = false;
        phone.awaiting_listing = false;  // adb's word has come
    } else if (adb_devices_known_ && phone.connect_ended && phone.connects_running == 0 &&
               !phone.awaiting_listing)
        detached = true;
    if (detached == phone.row.detached_from_adb) return;
    phone.row.detached_from_adb = detached;
    phone.dirty = true;
}

// Each start needs its connect_ended: while the count is above zero the phone is not newly marked
// detached, nor offered by detached_addresses.
void PhoneTable::connect_started(const std::string& address) {
    if (Phone* phone = find_address(address)) ++phone->connects_running;
}

bool PhoneTable::connect_ended(const std::string& address, const std::string& error) {
    Phone* phone = find_address(address);
    if (!phone) return false;  // let go of meanwhile
    // A phone may have taken this address after the connect started, so its count can be 0 here;
    // the test keeps the unsigned count from wrapping.
    if (phone->connects_running > 0) --phone->connects_running;
    phone->connect_ended = true;
    if (phone->row.adb_error != error) {
        phone->row.adb_error = error;
        phone->dirty = true;
    }
    // Set before judging, or a phone whose connect has just ended would be marked detached before
    // adb's next listing could name it.
    phone->awaiting_listing = adb_devices_known_ && adb_devices_.count(address) == 0;
    judge_attached(*phone);
    tell_changes();
    return phone->awaiting_listing;
}

// Does nothing if a listing has named the phone meanwhile. If another connect still runs, the
// phone is not marked now; that connect's end starts a new wait if adb still does not list it.
void PhoneTable::late_look(const std::string& address) {
    Phone* phone = find_address(address);
    if (!phone || !phone->awaiting_listing) return;
    phone->awaiting_listing = false;
    judge_attached(*phone);
    tell_changes();
}

// The new list replaces the old one whole, so a phone missing from it loses its state. From now on
// an empty list means that adb holds nothing, not that nothing is known.
void PhoneTable::set_adb_devices(std::map<std::string, std::string> devices) {
    adb_devices_known_ = true;
    adb_devices_ = std::move(devices);
    for (auto& entry : held_)
        for (Phone& phone : entry.second) judge_attached(phone);
    tell_changes();
}

std::vector<std::string> PhoneTable::addresses() const {
    std::vector<std::string> out;
    for (const std::string& token : order_) {
        auto found = held_.find(token);
        if (found == held_.end()) continue;
        for (const Phone& phone : found->second) out.push_back(phone.row.relay_address);
    }
    return out;
}

std::vector<std::string> PhoneTable::detached_addresses() const {
    std::vector<std::string> out;
    // Phones with a connect under way are left out, so that a load does not start a second one
    // beside it. The order is that of the token texts, not of the rows.
    for (const auto& entry : held_)
        for (const Phone& phone : entry.second)
            if (phone.row.detached_from_adb && phone.connects_running == 0)
                out.push_back(phone.row.relay_address);
    return out;
}

// Three dials failing for the same reason and then a success give two log lines, the second
// counting 3 attempts, and two row changes. A new reason in between changes the row but adds no
// log line.
void PhoneTable::dialled(std::uint64_t id, const std::error_code& error) {
    Phone* phone = find_phone(id);
    if (!phone) return;  // let go of meanwhile
    const std::string path = phone->row.relay_address + "  -  " + phone->endpoint;
    if (error) {
        const std::string reason = error.message();
        if (!phone->unreachable) {
            phone->unreachable = true;
            phone->since = Clock::now();
            phone->failed_dials = 0;
            diag::line(path + " unreachable: " + reason);
        }
        ++phone->failed_dials;
        if (phone->row.link_error == reason) return;
        phone->row.link_error = reason;
    } else {
        // A success while the phone is reachable changes nothing, so ordinary dials cause no
        // events.
        if (!phone->unreachable) return;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - phone->since);
        diag::line(path + " reachable again after " + std::to_string(seconds.count()) + " s, " +
                   std::to_string(phone->failed_dials) + " attempts refused");
        phone->unreachable = false;
        phone->row.link_error.clear();
    }
    phone->dirty = true;
    tell_changes();
}

// --- views -------------------------------------------------------------------------------

std::size_t PhoneTable::awaited(const std::set<std::string>& tokens,
                                std::vector<std::string>& addresses) const {
    // Every phone's address is listed, but only those free of both errors are counted: three
    // phones, one with a link error, give three addresses and 2.
    std::size_t count = 0;
    addresses.clear();
    for (const std::string& token : tokens) {
        auto found = held_.find(token);
        if (found == held_.end()) continue;
        for (const Phone& phone : found->second) {
            addresses.push_back(phone.row.relay_address);
            count += phone.row.adb_error.empty() && phone.row.link_error.empty();
        }
    }
    return count;
}

std::vector<PhoneView> PhoneTable::view() const {
    std::vector<PhoneView> out;
    for (const std::string& token : order_) {
        auto found = held_.find(token);
        if (found == held_.end()) continue;
        // The last value is true only for adb's state "device". A phone listed as "offline" gets
        // false here without being marked detached.
        for (const Phone& phone : found->second)
            out.push_back(
                {phone.id, token, phone.endpoint, phone.row, phone.adb_state == "device"});
    }
    return out;
}

std::vector<std::pair<std::string, int>> PhoneTable::relay_ports(const std::string& token) const {
    std::vector<std::pair<std::string, int>> ports;
    const auto found = held_.find(token);
    if (found != held_.end())
        for (const Phone& phone : found->second)
            if (phone.relay) ports.emplace_back(phone.endpoint, phone.relay->port());
    return ports;
}

// No removals are told. With order_ empty, apply ignores an answer that comes later and opens no
// relay for it.
std::vector<std::shared_ptr<relay::Relay>> PhoneTable::take_relays() {
    std::vector<std::shared_ptr<relay::Relay>> relays;
    for (auto& entry : held_)
        for (Phone& phone : entry.second) relays.push_back(std::move(phone.relay));
    held_.clear();
    order_.clear();
    shown_.clear();
    return relays;
}

}  // namespace session
