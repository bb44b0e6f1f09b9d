// The reading of adb's device tracking stream, on messages as an adb server writes them and on
// what it never writes.

#include "adb/tracking_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using adb::TrackedDevice;
using adb::TrackingMessage;
using Kind = TrackingMessage::Kind;

TEST(TrackingRequest, IsTheLengthPrefixedRequest) {
    // "host:track-devices" has 18 characters, which is 0012 as four hexadecimal digits.
    EXPECT_EQ(adb::tracking_request(), "0012host:track-devices");
}

// `unread` is the input gathered so far, and `answered` tells whether the server's OKAY was
// already taken from it. `length` is how many bytes the caller must remove, 0 while a message is
// incomplete or when it is malformed. The last two members have defaults so that rows without
// devices or a reason can leave them out.
struct MessageCase {
    const char* name;
    std::string unread;
    bool answered;
    Kind kind;
    std::size_t length;
    std::vector<TrackedDevice> devices = {};
    std::string reason = {};
};

// GoogleTest finds this by argument type and prints the row's name in place of the raw bytes of
// the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

std::vector<MessageCase> message_cases() {
    // The lines are 23 and 24 bytes long with their tabs and line breaks, together 47, which is
    // 002f; with the four length digits the message takes 51 bytes.
    const std::string two = "127.0.0.1:40001\tdevice\n127.0.0.1:40002\toffline\n";
    // The same bytes mean different things on either side of the answer: "0000" is malformed
    // before it and an empty listing after it, and "OKAY" the other way round is accepted before
    // and no length after. A refusal counts its status, its length digits and its text: 4 + 4 + 12
    // = 20. Bytes behind the first message are not counted, so the row with two listings expects 4
    // + 23 = 27.
    return {
        {"Okay", "OKAY", false, Kind::Accepted, 4},
        {"OkayAndTheFirstListingBehindIt", "OKAY0000", false, Kind::Accepted, 4},
        {"StatusNotWholeYet", "OKA", false, Kind::Incomplete, 0},
        {"NothingYet", "", false, Kind::Incomplete, 0},
        {"FailWithReason", "FAIL000cno such tool", false, Kind::Refused, 20, {}, "no such tool"},
        {"FailReasonNotWholeYet", "FAIL000bno such", false, Kind::Incomplete, 0},
        {"FailLengthNotWholeYet", "FAIL00", false, Kind::Incomplete, 0},
        {"FailWithBadLength", "FAIL00x1a", false, Kind::Malformed, 0},
        {"AnotherProtocol", "HTTP/1.1 400 Bad Request\r\n", false, Kind::Malformed, 0},
        {"ListingBeforeTheAnswer", "0000", false, Kind::Malformed, 0},
        {"EmptyListing", "0000", true, Kind::Listing, 4},
        {"TwoDevices",
         "002f" + two,
         true,
         Kind::Listing,
         51,
         {{"127.0.0.1:40001", "device"}, {"127.0.0.1:40002", "offline"}}},
        {"ListingSplitAcrossReads", "002f" + two.substr(0, 20), true, Kind::Incomplete, 0},
        {"LengthSplitAcrossReads", "00", true, Kind::Incomplete, 0},
        {"OnlyTheFirstOfTwoListings",
         "0017127.0.0.1:40001\tdevice\n0000",
         true,
         Kind::Listing,
         27,
         {{"127.0.0.1:40001", "device"}}},
        {"UpperCaseLength",
         "001A127.0.0.1:12\tunauthorized\n",
         true,
         Kind::Listing,
         30,
         {{"127.0.0.1:12", "unauthorized"}}},
        {"LengthNotHexadecimal", "00g0127.0.0.1:1\tdevice\n", true, Kind::Malformed, 0},
        {"LengthWithASign", "-001\n", true, Kind::Malformed, 0},
        {"OkayAfterTheAnswerIsNoLength", "OKAY", true, Kind::Malformed, 0},
    };
}

class TrackingMessageRead : public ::testing::TestWithParam<MessageCase> {};

TEST_P(TrackingMessageRead, GivesTheFirstMessage) {
    const MessageCase& c = GetParam();
    const TrackingMessage message = adb::read_tracking_message(c.unread, c.answered);
    // All four fields are compared in each row, so a row that names no devices or reason also
    // requires them to be empty.
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.length, c.length);
    EXPECT_EQ(message.devices, c.devices);
    EXPECT_EQ(message.reason, c.reason);
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Messages, TrackingMessageRead, ::testing::ValuesIn(message_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream read as it arrives, one byte more at a time: each message comes out whole once its
// last byte is in, and the same ones as from the whole stream.
TEST(TrackingMessageRead, StreamReadByteByByteGivesEveryMessageOnce) {
    const std::string stream =
        "OKAY0000"
        "0017127.0.0.1:40001\tdevice\n"
        "0018127.0.0.1:40001\toffline\n";
    std::string unread;
    bool answered = false;
    std::vector<Kind> kinds;
    std::vector<std::vector<TrackedDevice>> listings;
    for (const char byte : stream) {
        unread += byte;
        // Takes out messages until the rest is incomplete, so nothing whole is left waiting for
        // the next byte.
        for (;;) {
            const TrackingMessage message = adb::read_tracking_message(unread, answered);
            if (message.kind == Kind::Incomplete) break;
            // A malformed message has length 0, so going on would erase nothing and loop for ever;
            // the ASSERT leaves the test instead.
            ASSERT_NE(message.kind, Kind::Malformed) << unread;
            kinds.push_back(message.kind);
            // Must be set before the next read, or the "0000" that follows would be judged as a
            // listing before the answer.
            if (message.kind == Kind::Accepted) answered = true;
            if (message.kind == Kind::Listing) listings.push_back(message.devices);
            unread.erase(0, message.length);
        }
    }
    EXPECT_TRUE(unread.empty());
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::Accepted, Kind::Listing, Kind::Listing, Kind::Listing}));
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(listings.size(), 3u);
    EXPECT_TRUE(listings[0].empty());
    EXPECT_EQ(listings[1], (std::vector<TrackedDevice>{{"127.0.0.1:40001", "device"}}));
    EXPECT_EQ(listings[2], (std::vector<TrackedDevice>{{"127.0.0.1:40001", "offline"}}));
}

// `listing` is the text of a message without its four length digits.
struct DevicesCase {
    const char* name;
    std::string listing;
    std::vector<TrackedDevice> devices;
};

void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.name; }

// The first tab of a line ends the serial, and the rest is the state, whether it is empty or holds
// spaces or another tab. A line without a tab or with nothing before it is skipped without ending
// the parse, and a last line counts even without a line break.
std::vector<DevicesCase> devices_cases() {
    return {
        {"Empty", "", {}},
        {"NetworkUsbAndEmulator",
         "127.0.0.1:40001\tdevice\nR58M123ABCD\tdevice\nemulator-5554\toffline\n",
         {{"127.0.0.1:40001", "device"}, {"R58M123ABCD", "device"}, {"emulator-5554", "offline"}}},
        {"LastLineWithoutLineBreak",
         "127.0.0.1:1\tdevice\n127.0.0.1:2\tconnecting",
         {{"127.0.0.1:1", "device"}, {"127.0.0.1:2", "connecting"}}},
        {"CrLf", "127.0.0.1:1\tdevice\r\n", {{"127.0.0.1:1", "device"}}},
        {"StateWithSpaces",
         "0123\tno permissions (user in plugdev group)\n",
         {{"0123", "no permissions (user in plugdev group)"}}},
        {"EmptyStateKept", "127.0.0.1:1\t\n", {{"127.0.0.1:1", ""}}},
        {"LinesWithoutTabOrSerialSkipped",
         "no tab here\n\tdevice\n\n127.0.0.1:1\tdevice\n",
         {{"127.0.0.1:1", "device"}}},
        {"SecondTabStaysInTheState",
         "127.0.0.1:1\tdevice\textra\n",
         {{"127.0.0.1:1", "device\textra"}}},
    };
}

class TrackedDevicesParse : public ::testing::TestWithParam<DevicesCase> {};

TEST_P(TrackedDevicesParse, GivesTheDevicesInOrder) {
    EXPECT_EQ(adb::parse_tracked_devices(GetParam().listing), GetParam().devices);
}

INSTANTIATE_TEST_SUITE_P(Listings, TrackedDevicesParse, ::testing::ValuesIn(devices_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
