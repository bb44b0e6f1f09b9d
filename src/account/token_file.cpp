#include "account/token_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace account {

std::string token_file_path(const std::string& program_dir) {
    return program_dir + "/bin/token.txt";
}

std::vector<std::string> parse_tokens(std::string_view bytes) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());

    std::vector<std::string> tokens;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            tokens.emplace_back(bytes.substr(start, i - start));
            i += (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // The last line may lack its line break; a file that ends in one has no further token.
    if (start < bytes.size()) tokens.emplace_back(bytes.substr(start));
    return tokens;
}

std::optional<std::vector<std::string>> read_token_file(const std::string& path) {
    // The path is UTF-8 text; u8path keeps non-ASCII folder names intact on Windows too.
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) return std::nullopt;
    std::ifstream in(file, std::ios::in | std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return parse_tokens(bytes);
}

}  // namespace account
