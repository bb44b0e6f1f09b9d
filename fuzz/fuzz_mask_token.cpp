// The token's shown form: it is the token's first bytes, "…" and its last bytes, together never
// more than half of the token's bytes; a UTF-8 token is cut only between characters, and shows
// the characters its documented rule gives (checked against a reference written from it).
#include <string>
#include <vector>

#include "contract.h"
#include "account/shown_token.h"

namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

// The shown form of a well-formed UTF-8 token by the rule as documented: of n characters, up to 8
// shown (4 + 4) when n > 8, 4 (2 + 2) when n is 5 to 8, 1 (the first) when n is 3 or 4, none
// otherwise; while the shown ones hold more than half of the token's bytes, one fewer, taken
// from the end and the start in turn, so the start shows ceil(k / 2) of k and the end floor.
std::string reference_mask(const std::string& token) {
    std::vector<std::string> characters;
    for (std::size_t i = 0; i < token.size();) {
        const auto lead = static_cast<unsigned char>(token[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        characters.push_back(token.substr(i, length));
        i += length;
    }
    const std::size_t n = characters.size();
    std::size_t shown = n > 8 ? 8 : n > 4 ? 4 : n > 2 ? 1 : 0;
    for (;; --shown) {
        std::string start, end;
        for (std::size_t i = 0; i < (shown + 1) / 2; ++i) start += characters[i];
        for (std::size_t i = n - shown / 2; i < n; ++i) end += characters[i];
        if (shown == 0 || 2 * (start.size() + end.size()) <= token.size())
            return start + kEllipsis + end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token(fuzzing::bytes_of(data, size));
    const std::string masked = account::shown_token(token);
    CONTRACT(masked.size() >= kEllipsis.size(), "the mask has no ellipsis");
    const std::size_t shown = masked.size() - kEllipsis.size();
    CONTRACT(2 * shown <= token.size(), "the mask shows more than half of the token's bytes");

    // Some split of the mask into head, "…", tail must fit the token's own ends.
    bool fits = false;
    bool cut_between_characters = false;
    for (std::size_t head = 0; head <= shown && !fits; ++head) {
        const std::size_t tail = shown - head;
        if (masked.compare(head, kEllipsis.size(), kEllipsis) != 0) continue;
        if (token.compare(0, head, masked, 0, head) != 0) continue;
        if (token.compare(token.size() - tail, tail, masked, head + kEllipsis.size(), tail) != 0)
            continue;
        fits = true;
        auto boundary = [&](std::size_t at) {
            return at == 0 || at >= token.size() ||
                   (static_cast<unsigned char>(token[at]) & 0xC0) != 0x80;
        };
        cut_between_characters = boundary(head) && boundary(token.size() - tail);
    }
    CONTRACT(fits, "the mask is not the token's first bytes, an ellipsis and its last bytes");
    if (fuzzing::is_utf8(token)) {
        CONTRACT(cut_between_characters, "a UTF-8 token is cut inside a character");
        CONTRACT(fuzzing::is_utf8(masked), "the mask of a UTF-8 token is not UTF-8");
        CONTRACT(masked == reference_mask(token),
                 "the mask does not show the characters the rule gives");
    }
    return 0;
}
