#include "platform/text_encoding.h"

namespace platform {

// A Linux system states no legacy code page for text files: its locale's is UTF-8 nowadays,
// which a text that is not UTF-8 is known not to be.
unsigned ansi_code_page() { return 0; }

std::optional<std::string> ansi_to_utf8(std::string_view) { return std::nullopt; }

}  // namespace platform
