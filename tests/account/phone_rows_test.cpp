// Reading the phone rows of a device list reply: one row (read_phone_row) and the usable phones
// of a query's outcome (usable_phones).
#include "account/phone_rows.h"

#include <gtest/gtest.h>

namespace {

using account::json;
using account::PhoneQuery;

json phone_row(const std::string& endpoint, json expiry = "2030-01-01", json status = "ON") {
    return json::array({"id", "C", "A", "B", endpoint, expiry, status});
}

// The host must be one the relay can dial as the phone's: the resolver turns an empty host or the
// unspecified address into this computer itself, reads a host only up to a NUL, and a line break
// or another control character would split or garble the diagnostic line.
TEST(ReadPhoneRow, AcceptsOnlyADialableHostAndPort) {
    struct Case {
        std::string endpoint;
        bool usable;
    };
    const Case cases[] = {
        {"127.0.0.1:5555", true},
        {"localhost:80", true},
        {"phone-7.example.vn:5037", true},
        {"0.0.0.1:80", true},
        {"10.0.0.0:80", true},
        {"0x10:80", true},
        {":5555", false},
        {"0:5555", false},
        {"0.0.0.0:5555", false},
        {"00.0:5555", false},
        {"0x0:5555", false},
        {"0X00.0.0:5555", false},
        {std::string("127.0.0.1\0evil:80", 15), false},
        {"127.0.0.1\n10.0.0.9:80", false},
        {"127.0.0.1\r:80", false},
        {"phone 7:80", false},
        {"\tphone:80", false},
        {"phone\x7F:80", false},
        {"phone\xC2\x85:80", false},  // U+0085, a C1 control (next line)
        {"\xC2\x80phone:80", false},  // U+0080, the first C1 control
        {"phone\xC2\x9F:80", false},  // U+009F, the last one
        {"d\xC3\xA2y.vn:80", true},   // other non-ASCII text stays: the resolver judges it
        {"127.0.0.1", false},
        {"127.0.0.1:80:81", false},
        {"127.0.0.1:8o", false},
        {"127.0.0.1:+80", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json(c.endpoint).dump());
        const auto row = account::read_phone_row(phone_row(c.endpoint));
        ASSERT_EQ(row.has_value(), c.usable);
        if (row) {
            EXPECT_EQ(row->endpoint(), c.endpoint);
            EXPECT_EQ(row->name, "A-B-C");
        }
    }
}

TEST(ReadPhoneRow, NameExpiryAndStatusInTextForm) {
    const auto row = account::read_phone_row(phone_row("127.0.0.1:5000", 1700000000, 2));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->name, "A-B-C");
    EXPECT_EQ(row->host, "127.0.0.1");
    EXPECT_EQ(row->port, 5000);
    EXPECT_EQ(row->expiry, "1700000000");
    EXPECT_EQ(row->status, "2");
    for (const json& bad :
         {json::array({"id", "C", "A", "B", "127.0.0.1:80", "2030-01-01"}),
          json::array({"id", 7, "A", "B", "127.0.0.1:80", "x", "y"}),
          json::array({"id", "C", "A", "B", 80, "x", "y"}), json{{"endpoint", "127.0.0.1:80"}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_FALSE(account::read_phone_row(bad));
    }
}

// The usable rows up to the first unusable one; nothing for anything but a device list of rows.
TEST(UsablePhones, RowsUpToTheFirstUnusableOne) {
    const json good = phone_row("127.0.0.1:5000");
    const json other = phone_row("127.0.0.1:5001");
    const json bad_endpoint = phone_row("127.0.0.1");
    const struct {
        const char* name;
        PhoneQuery outcome;
        std::vector<std::string> endpoints;
    } cases[] = {
        {"two",
         PhoneQuery::device_list({{"data", {good, other}}}),
         {"127.0.0.1:5000", "127.0.0.1:5001"}},
        {"no phones", PhoneQuery::no_phones(), {}},
        {"refused", PhoneQuery::refused(), {}},
        {"no answer", PhoneQuery::no_answer(), {}},
        {"good, bad, good",
         PhoneQuery::device_list({{"data", {good, bad_endpoint, other}}}),
         {"127.0.0.1:5000"}},
        {"bad first", PhoneQuery::device_list({{"data", {bad_endpoint, good}}}), {}},
        {"data not an array", PhoneQuery::device_list({{"data", {{"phone", "x"}}}}), {}},
        {"data a text", PhoneQuery::device_list({{"data", "none"}}), {}},
        {"short row",
         PhoneQuery::device_list({{"data", {{0, "C", "A", "B", "127.0.0.1:5000"}}}}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> endpoints;
        for (const account::PhoneRow& row : account::usable_phones(c.outcome))
            endpoints.push_back(row.endpoint());
        EXPECT_EQ(endpoints, c.endpoints);
    }
}

}  // namespace
