// Text in the system's legacy code page: what Windows programs such as Notepad on older Windows
// save as "ANSI". Implemented once per system: text_encoding_win.cpp, text_encoding_posix.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The system's ANSI code page (Windows: GetACP(), e.g. 1252 on an English or Western European
// Windows, 1258 on a Vietnamese one); 0 where the system has none (Linux).
unsigned ansi_code_page();

// `bytes` read in the system's ANSI code page, as UTF-8 (Windows: MultiByteToWideChar with
// CP_ACP; a byte the code page does not define becomes what Windows makes of it). Nothing where
// the system has no such code page to ask (Linux) or the conversion failed: the caller then
// chooses a code page itself.
std::optional<std::string> ansi_to_utf8(std::string_view bytes);

}  // namespace platform
