/*
 * Converts by way of UTF-16, asking each Windows call for the size first and then filling a buffer
 * of exactly that size.
 */
#include "platform/text_encoding.h"

#include "platform/win32_common.h"

#include <climits>

namespace platform {

unsigned ansi_code_page() { return GetACP(); }

std::optional<std::string> ansi_to_utf8(std::string_view bytes) {
    // A zero length makes MultiByteToWideChar fail, so without this an empty text would come back
    // as a failed conversion.
    if (bytes.empty()) return std::string();
    // The API counts in int; a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int size = static_cast<int>(bytes.size());
    const int units = MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, &wide[0], units) != units)
        return std::nullopt;
    // The length can differ from the input's: under 1252, byte 0xE9 is one UTF-16 unit but two
    // UTF-8 bytes.
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, &text[0], length, nullptr, nullptr) !=
        length)
        return std::nullopt;
    return text;
}

}  // namespace platform
