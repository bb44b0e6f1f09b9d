// The form in which the program shows a rental token: in the status bar, in the expiry label and
// in place of the token in the log file, so that none of them shows it in the clear.
#pragma once

#include <string>

namespace account {

// Characters are counted as UTF-8 code points. More than 8: the first four and last four with
// "…" between; 5 to 8: the first two and last two; 3 or 4: the first one and "…"; up to 2: "…".
// The characters shown never hold more than half of the token's bytes: where they would,
// characters are left out, from the end first, until they fit.
std::string shown_token(const std::string& token);

}  // namespace account
