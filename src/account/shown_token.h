// The form in which the program shows a rental token: in the status bar, in the expiry label and
// in place of the token in the log file, so that none of them shows it in the clear.
#pragma once

#include <string>

namespace account {

// Characters are counted as UTF-8 code points. More than 8: the first four and last four with
// "…" between; 5 to 8: the first two and last two; 3 or 4: the first one and "…"; up to 2: "…".
// The characters shown never hold more than half of the token's bytes: where they would,
// characters are left out one at a time until they fit, from the end while it shows as many as
// the start or more, otherwise from the start (so the two sides take turns: 4+4, 4+3, 3+3, ...).
std::string shown_token(const std::string& token);

}  // namespace account
