// adb's device listing: every serial is non-empty, holds no tab or line break, never ends in a
// CR, and is the start of one of the considered lines, in their order; every considered line is
// a line of the input.
#include <string>
#include <vector>

#include "adb/adb.h"
#include "contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view listing = fuzzing::bytes_of(data, size);
    std::vector<std::string> lines;
    const std::vector<std::string> serials = adb::parse_device_listing(
        listing, [&](std::string_view line) { lines.emplace_back(line); });

    std::size_t searched_from = 0;
    for (const std::string& line : lines) {
        CONTRACT(line.find('\n') == std::string::npos, "a considered line holds a line break");
        const std::size_t at = listing.find(line, searched_from);
        CONTRACT(at != std::string_view::npos, "a considered line is not in the listing");
        searched_from = at + line.size();
    }
    std::size_t next_line = 0;
    for (const std::string& serial : serials) {
        CONTRACT(!serial.empty(), "an empty serial");
        CONTRACT(serial.back() != '\r', "a serial ends in CR");
        CONTRACT(serial.find_first_of("\t\n") == std::string::npos,
                 "a serial holds a tab or a line break");
        while (next_line < lines.size() && lines[next_line].compare(0, serial.size(), serial) != 0)
            ++next_line;
        CONTRACT(next_line < lines.size(), "a serial is not the start of a considered line");
        ++next_line;
    }
    return 0;
}
