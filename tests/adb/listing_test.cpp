// The reading of "adb devices" on listings as adb writes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adb/adb.h"

namespace {

// Checks adb::parse_device_listing against a table of literal listings, each with the serials and
// the raw lines it must yield. The cases fit a text cut at line feeds whose first piece and last
// two pieces are skipped. Each line between goes to the callback as it stands, and gives a serial
// only if it holds both "device" and "."; the serial is the part before the tab, without trailing
// carriage returns. One parameterised test parses every listing twice, with the callback and
// without.
struct ListingCase {
    const char* name;
    std::string listing;
    std::vector<std::string> serials;
    std::vector<std::string> considered;  // the lines handed on as diagnostics, unchanged
};

// GoogleTest finds this by argument type, so it must stay in the namespace of ListingCase. It
// shows a case by its name instead of dumping the object's bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

// A std::string, so that the cases can join literals to it with +.
const std::string kHeader = "List of devices attached";

std::vector<ListingCase> listing_cases() {
    // Worked through: header, "A", "B" and a blank line split into header, "A", "B", "", "", and
    // skipping one piece in front and two at the end leaves both devices. Without the blank line
    // the pieces are header, "A", "B", "", so "B" is lost. Two daemon lines in front shift the
    // count the other way: the first is skipped, and the header becomes a considered line, which
    // has no "." and gives no serial. A line with bytes outside ASCII empties the whole result,
    // even the good serial before it, yet both lines are handed on.
    return {
        {"NetworkAndUsbDevice",
         kHeader + "\n192.168.1.20:5555\tdevice\nR58M123ABCD\tdevice\n\n",
         {"192.168.1.20:5555"},
         {"192.168.1.20:5555\tdevice", "R58M123ABCD\tdevice"}},
        {"SeveralRelaysInListingOrder",
         kHeader +
             "\n10.0.0.7:40123\tdevice\n10.0.0.7:1025\tdevice\nphone.example.net:5555\tdevice\n\n",
         {"10.0.0.7:40123", "10.0.0.7:1025", "phone.example.net:5555"},
         {"10.0.0.7:40123\tdevice", "10.0.0.7:1025\tdevice", "phone.example.net:5555\tdevice"}},
        {"CrLfLineEnds",
         kHeader + "\r\n10.0.0.7:40123\tdevice\r\n10.0.0.8:40124\tdevice\r\n\r\n",
         {"10.0.0.7:40123", "10.0.0.8:40124"},
         {"10.0.0.7:40123\tdevice\r", "10.0.0.8:40124\tdevice\r"}},
        {"CrLfLineWithoutTab",
         kHeader + "\r\nhost.example:5555 device\r\n\r\n",
         {"host.example:5555 device"},
         {"host.example:5555 device\r"}},
        // A serial is never empty and never ends in a carriage return.
        {"LineStartingWithTabGivesNoSerial",
         kHeader + "\n\t192.168.1.20:5555 device\n10.0.0.7:1\tdevice\n\n",
         {"10.0.0.7:1"},
         {"\t192.168.1.20:5555 device", "10.0.0.7:1\tdevice"}},
        {"TwoCarriageReturnsBothGo",
         kHeader + "\r\r\nhost.example:5555 device\r\r\n\r\r\n",
         {"host.example:5555 device"},
         {"host.example:5555 device\r\r"}},
        {"OnlyCarriageReturnsBeforeTheTab", kHeader + "\n\r\r\tdevice.\n\n", {}, {"\r\r\tdevice."}},
        {"EmulatorLeftOut",
         kHeader + "\nemulator-5554\tdevice\n127.0.0.1:40001\tdevice\n\n",
         {"127.0.0.1:40001"},
         {"emulator-5554\tdevice", "127.0.0.1:40001\tdevice"}},
        {"OfflineAndUnauthorizedLeftOut",
         kHeader + "\n192.168.1.21:5555\toffline\n192.168.1.22:5555\tunauthorized\n"
                   "192.168.1.23:5555\tdevice\n\n",
         {"192.168.1.23:5555"},
         {"192.168.1.21:5555\toffline", "192.168.1.22:5555\tunauthorized",
          "192.168.1.23:5555\tdevice"}},
        // A USB device without access rights: its state text holds both "device" and ".", so the
        // rules take it for a network device.
        {"NoPermissionsLineIsKept",
         kHeader + "\n0123456789ABCDEF\tno permissions (user in plugdev group; are your udev rules "
                   "wrong?); see [http://developer.android.com/tools/device.html]\n\n",
         {"0123456789ABCDEF"},
         {"0123456789ABCDEF\tno permissions (user in plugdev group; are your udev rules wrong?); "
          "see [http://developer.android.com/tools/device.html]"}},
        {"OnlyTheHeader", kHeader + "\n\n", {}, {}},
        {"OnlyTheHeaderCrLf", kHeader + "\r\n\r\n", {}, {}},
        {"Empty", "", {}, {}},
        {"HeaderWithoutBlankLine", kHeader + "\n", {}, {}},
        // Without the closing blank line the last device line falls among the two skipped pieces.
        {"NoFinalBlankLineLosesLastDevice",
         kHeader + "\n192.168.1.20:5555\tdevice\n192.168.1.21:5555\tdevice\n",
         {"192.168.1.20:5555"},
         {"192.168.1.20:5555\tdevice"}},
        {"NoFinalLineBreak", kHeader + "\n192.168.1.20:5555\tdevice", {}, {}},
        {"DaemonStartLinesBeforeHeader",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n" +
             kHeader + "\n192.168.1.20:5555\tdevice\n\n",
         {"192.168.1.20:5555"},
         {"* daemon started successfully", kHeader, "192.168.1.20:5555\tdevice"}},
        // Not something adb writes: nothing in it is taken for a serial.
        {"BytesOutsideAsciiYieldNothing",
         kHeader +
             "\n192.168.1.20:5555\tdevice\n\xc4\x91i\xe1\xbb\x87n.tho\xe1\xba\xa1i\tdevice\n\n",
         {},
         {"192.168.1.20:5555\tdevice", "\xc4\x91i\xe1\xbb\x87n.tho\xe1\xba\xa1i\tdevice"}},
    };
}

class Listing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(Listing, YieldsNetworkSerialsAndHandsOnConsideredLines) {
    const ListingCase& c = GetParam();
    std::vector<std::string> considered;
    // The callback gets a string_view; emplace_back copies it into a string, so the comparison
    // below does not depend on how long the view stays valid.
    const auto serials = adb::parse_device_listing(
        c.listing, [&](std::string_view l) { considered.emplace_back(l); });
    // Order counts here: serials must come in the order of the listing.
    EXPECT_EQ(serials, c.serials);
    EXPECT_EQ(considered, c.considered);
    // Without a line callback the result is the same.
    EXPECT_EQ(adb::parse_device_listing(c.listing), c.serials);
}

// The case name becomes part of the test's name, so it must be unique and made of ASCII letters,
// digits or underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(Adb, Listing, ::testing::ValuesIn(listing_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
