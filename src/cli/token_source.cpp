/*
 * Turns the --tokens value into a name, an identity and a function that reads. Standard input can
 * be consumed only once, so it is read here and its tokens are kept for later calls; a file's
 * contents are left until the function is called.
 */
#include "cli/token_source.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "account/token_file.h"
#include "platform/host.h"

namespace cli {
namespace {

// FNV-1a, 64 bits, over the tokens and their ends: names a set of tokens without holding them.
std::string digest_of(const std::vector<std::string>& tokens) {
    std::uint64_t hash = 1469598103934665603ull;
    auto add = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= 1099511628211ull;
    };
    for (const std::string& token : tokens) {
        for (const char c : token) add(static_cast<unsigned char>(c));
        // The zero byte ends each token, so "ab", "c" and "a", "bc" feed different bytes to the
        // hash. The order of the tokens counts as well.
        add(0);
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Goes from the top four bits down, which keeps leading zeros: the text always has 16 digits.
    for (int shift = 60; shift >= 0; shift -= 4) text.push_back(digits[(hash >> shift) & 0xF]);
    return text;
}

}  // namespace

TokenSource token_source(const std::string& option, const std::string& program_dir) {
    TokenSource source;
    if (option == "-") {
        std::optional<std::string> bytes = platform::read_standard_input();
        // Shared, so that copies of the read function use one list.
        auto tokens = std::make_shared<std::optional<std::vector<std::string>>>();
        if (bytes) *tokens = account::parse_tokens(*bytes);
        source.name = "standard input";
        source.identity = "/standard-input/" + (*tokens ? digest_of(**tokens) : std::string());
        source.read = [tokens] { return *tokens; };
        return source;
    }
    const std::string path = option.empty() ? account::token_file_path(program_dir) : option;
    std::error_code error;
    // The weak form accepts a path whose last parts do not exist, so a missing token file still
    // gets an identity.
    const std::filesystem::path absolute =
        std::filesystem::weakly_canonical(std::filesystem::u8path(path), error);
    source.name = path;
    source.identity = error ? path : absolute.u8string();  // a link names its file
    source.read = [path] { return account::read_token_file(path); };
    return source;
}

}  // namespace cli
