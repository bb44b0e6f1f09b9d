// The reading of one phone row (account::read_phone_row), driven straight at its endpoint text
// (the part a reply fuzzer reaches only through valid JSON): a row is accepted only with a usable
// host and port.
//
// Input: the endpoint text; bytes after a NUL-NUL pair go to the name parts, one per NUL.
#include <string>

#include "contract.h"
#include "phone_row_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(fuzzing::bytes_of(data, size));
    const std::size_t cut = input.find(std::string("\0\0", 2));
    const std::string endpoint = input.substr(0, cut);
    std::string names[3] = {"C", "A", "B"};
    if (cut != std::string::npos) {
        std::string rest = input.substr(cut + 2);
        for (int i = 0; i < 3; ++i) {
            const std::size_t nul = rest.find('\0');
            names[i] = rest.substr(0, nul);
            rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
        }
    }
    // Row texts need not be UTF-8 here: the reading takes them as the reply's parser gave them.
    fuzzing::check_row(
        account::json::array({0, names[0], names[1], names[2], endpoint, "2030-01-01", "ON"}));
    return 0;
}
