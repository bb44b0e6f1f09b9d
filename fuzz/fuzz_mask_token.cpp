// The token's shown form: it is the token's first bytes, "…" and its last bytes, together never
// more than half of the token's bytes; a UTF-8 token is cut only between characters.
#include <string>

#include "contract.h"
#include "account/shown_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token(fuzzing::bytes_of(data, size));
    const std::string masked = account::shown_token(token);
    const std::string ellipsis = "\xE2\x80\xA6";
    CONTRACT(masked.size() >= ellipsis.size(), "the mask has no ellipsis");
    const std::size_t shown = masked.size() - ellipsis.size();
    CONTRACT(2 * shown <= token.size(), "the mask shows more than half of the token's bytes");

    // Some split of the mask into head, "…", tail must fit the token's own ends.
    bool fits = false;
    bool cut_between_characters = false;
    for (std::size_t head = 0; head <= shown && !fits; ++head) {
        const std::size_t tail = shown - head;
        if (masked.compare(head, ellipsis.size(), ellipsis) != 0) continue;
        if (token.compare(0, head, masked, 0, head) != 0) continue;
        if (token.compare(token.size() - tail, tail, masked, head + ellipsis.size(), tail) != 0)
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
    }
    return 0;
}
