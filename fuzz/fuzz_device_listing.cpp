// adb's device listing, against a reference written from its documented rules: the lines between
// the header and the blank line that ends the listing are the considered ones, each handed on
// unchanged; a line is an online network device when it says "device", not "offline", and holds
// a "."; its serial is what comes before the first tab, less the CRs of a CRLF listing; a serial
// left empty is none, and a listing with a byte outside ASCII gives no serials.
#include <string>
#include <vector>

#include "adb/adb.h"
#include "contract.h"

namespace {

struct Expected {
    std::vector<std::string> lines;    // handed to each_line, in order
    std::vector<std::string> serials;  // returned, in order
};

Expected reference(const std::string& listing) {
    // Every line ended by "\n"; what follows the last "\n" is no line.
    std::vector<std::string> ended;
    std::string line;
    for (const char c : listing) {
        if (c == '\n') {
            ended.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    Expected out;
    // The first ended line is the header, the last one the blank line after the devices.
    if (ended.size() < 3) return out;
    out.lines.assign(ended.begin() + 1, ended.end() - 1);

    bool ascii = true;
    for (const char c : listing) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) return out;
    auto has = [](const std::string& text, const char* word) {
        return text.find(word) != std::string::npos;
    };
    for (const std::string& considered : out.lines) {
        if (!has(considered, "device") || has(considered, "offline") || !has(considered, "."))
            continue;
        std::string serial;
        for (const char c : considered) {
            if (c == '\t') break;
            serial += c;
        }
        while (!serial.empty() && serial[serial.size() - 1] == '\r') serial.erase(serial.size() - 1);
        if (!serial.empty()) out.serials.push_back(serial);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string listing(fuzzing::bytes_of(data, size));
    std::vector<std::string> lines;
    const std::vector<std::string> serials = adb::parse_device_listing(
        listing, [&](std::string_view line) { lines.emplace_back(line); });
    const Expected expected = reference(listing);

    CONTRACT(lines == expected.lines, "the considered lines are not those between header and end");
    for (const std::string& serial : serials) {
        CONTRACT(!serial.empty(), "an empty serial");
        CONTRACT(serial.back() != '\r', "a serial ends in CR");
        CONTRACT(serial.find_first_of("\t\n") == std::string::npos,
                 "a serial holds a tab or a line break");
    }
    CONTRACT(serials == expected.serials,
             "the serials are not those of the online network devices, in order");
    return 0;
}
