// What the rows say of adb holding each phone, as the session's table judges it from adb's
// device lists and the connects it runs: a row says "detached" only once a connect of it has
// ended and adb's list still lacks the phone (a moment later), never while a connect runs or
// before adb's list is known; once it says so it stays so until adb lists the phone again.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay.h"
#include "session/phone_table.h"

namespace {

using Devices = std::map<std::string, std::string>;

class AdbHeld : public ::testing::Test {
protected:
    void SetUp() override {
        events_.phone = [this](const session::PhoneEvent& event) { told_.push_back(event); };
        table_ = std::make_unique<session::PhoneTable>(events_);
        table_->set_order({"tok"});
        // Two phones; their relays lead nowhere, and nothing dials through them here.
        const std::vector<account::PhoneRow> rows = {{"a", "127.0.0.1", 9, "", "ON"},
                                                     {"b", "127.0.0.1", 10, "", "ON"}};
        table_->apply("tok", rows, [this](const account::PhoneRow& row, std::uint64_t) {
            return relays_.open({row.host, row.port});
        });
        for (const auto& phone : table_->view()) address_.push_back(phone.row.relay_address);
        ASSERT_EQ(address_.size(), 2u);
    }

    session::PhoneView view(std::size_t i) const { return table_->view().at(i); }
    bool detached(std::size_t i) const { return view(i).row.detached_from_adb; }
    // Whether an event told the row of phone i as detached since the last look.
    bool told_detached(std::size_t i) {
        bool any = false;
        for (const auto& event : told_)
            if (event.row.relay_address == address_[i] && event.row.detached_from_adb) any = true;
        told_.clear();
        return any;
    }

    relay::RelayServer relays_;
    session::Events events_;
    std::vector<session::PhoneEvent> told_;
    std::unique_ptr<session::PhoneTable> table_;
    std::vector<std::string> address_;
};

TEST_F(AdbHeld, NoRowSaysDetachedWhileItsConnectRunsOrBeforeAdbsWord) {
    // adb's list known, the phones not in it yet: their connects run.
    table_->connect_started(address_[0]);
    table_->connect_started(address_[1]);
    table_->set_adb_devices({});
    EXPECT_FALSE(detached(0));
    // In adb's list while the handshake goes on: held, not attached yet.
    table_->set_adb_devices({{address_[0], "connecting"}});
    EXPECT_FALSE(detached(0));
    EXPECT_FALSE(view(0).attached);
    // Phone a's connect ends with it listed; phone b's ends before adb's list shows it.
    EXPECT_FALSE(table_->connect_ended(address_[0], ""));
    EXPECT_TRUE(table_->connect_ended(address_[1], ""));
    EXPECT_FALSE(detached(1)) << "adb's word may still be on its way";
    table_->set_adb_devices({{address_[0], "device"}, {address_[1], "offline"}});
    table_->late_look(address_[1]);
    EXPECT_FALSE(told_detached(0));
    EXPECT_FALSE(told_detached(1));
    EXPECT_TRUE(view(0).attached);
    EXPECT_FALSE(view(1).attached);  // listed, not "device"
}

TEST_F(AdbHeld, ConnectThatLeftThePhoneUnlistedIsDetachedAMomentLater) {
    table_->set_adb_devices({});
    table_->connect_started(address_[0]);
    EXPECT_TRUE(table_->connect_ended(address_[0], ""));
    EXPECT_FALSE(detached(0));
    table_->late_look(address_[0]);
    EXPECT_TRUE(detached(0));
    EXPECT_TRUE(told_detached(0));
    EXPECT_FALSE(detached(1)) << "phone b has had no connect";
}

TEST_F(AdbHeld, DetachedStaysSoUntilListedAndEveryPhoneGoesWithTheServer) {
    table_->set_adb_devices({});
    for (const auto& address : address_) {
        table_->connect_started(address);
        table_->connect_ended(address, "");
    }
    table_->set_adb_devices({{address_[0], "device"}, {address_[1], "device"}});
    EXPECT_FALSE(detached(0));
    EXPECT_FALSE(detached(1));

    // "adb disconnect" of a: a is detached, b is not.
    table_->set_adb_devices({{address_[1], "device"}});
    EXPECT_TRUE(detached(0));
    EXPECT_FALSE(detached(1));
    EXPECT_EQ(table_->detached_addresses(), std::vector<std::string>{address_[0]});

    // The server goes: adb holds neither.
    table_->set_adb_devices({});
    EXPECT_TRUE(detached(0));
    EXPECT_TRUE(detached(1));
    EXPECT_FALSE(view(1).attached);

    // A new server, the phones being attached to it: still detached while their connects run,
    // and no longer once adb lists them.
    table_->connect_started(address_[0]);
    table_->connect_started(address_[1]);
    EXPECT_TRUE(detached(0));
    EXPECT_TRUE(table_->detached_addresses().empty()) << "a phone being attached is not again";
    table_->set_adb_devices({{address_[0], "offline"}});
    EXPECT_FALSE(detached(0));
    EXPECT_TRUE(detached(1));
    table_->connect_ended(address_[0], "");
    table_->set_adb_devices({{address_[0], "device"}, {address_[1], "device"}});
    table_->connect_ended(address_[1], "");
    EXPECT_FALSE(detached(0));
    EXPECT_FALSE(detached(1));
    EXPECT_TRUE(view(0).attached && view(1).attached);
}

// Without adb's list (no server followed, or none reached yet) nothing is known: no row says
// detached, however its connects went.
TEST_F(AdbHeld, NothingIsDetachedBeforeAdbsListIsKnown) {
    for (const auto& address : address_) {
        table_->connect_started(address);
        EXPECT_FALSE(table_->connect_ended(address, ""));
        table_->late_look(address);
    }
    EXPECT_FALSE(detached(0));
    EXPECT_FALSE(detached(1));
    EXPECT_FALSE(told_detached(0) || told_detached(1));
    EXPECT_TRUE(table_->detached_addresses().empty());
}

}  // namespace
