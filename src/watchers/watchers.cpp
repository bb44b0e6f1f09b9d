/*
 * Runs two loops over hooks given by the caller: one shows the service's notice, the other warns
 * of tokens that have expired or soon will. A fetch that throws a standard exception counts as one
 * that gave nothing. Both loops end when pause returns false, and the expiry loop also when the
 * tokens cannot be read.
 */
#include "watchers/watchers.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>

#include "account/rental_service.h"
#include "account/shown_token.h"
#include "diag/diag.h"

namespace watchers {

namespace {

// Whole-number reading of the days left once it is known to hold no "-": a number cut to its whole
// part, or a text of decimal digits only (no sign, no spaces); anything else is unreadable.
enum class Days { Unreadable, AtMostTwo, More };

Days classify_days(const json& value) {
    // Asked first, because is_number_integer() is true for unsigned values too, and one above the
    // int64 range would come out wrong there.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= 2 ? Days::AtMostTwo : Days::More;
    if (value.is_number_integer())
        return value.get<std::int64_t>() <= 2 ? Days::AtMostTwo : Days::More;
    if (value.is_number_float()) {
        // Cutting toward zero keeps the comparison: trunc(d) <= 2 exactly when d < 3.
        const double d = value.get<double>();
        // NaN is the one value unequal to itself; without this test it would fail d < 3.0 and read
        // as More.
        if (d != d) return Days::Unreadable;
        return d < 3.0 ? Days::AtMostTwo : Days::More;
    }
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s.empty()) return Days::Unreadable;
        for (char c : s)
            if (c < '0' || c > '9') return Days::Unreadable;
        // Judged by its digits, not converted, so no length can overflow: "002" leaves one digit,
        // 2, and is AtMostTwo; "010" leaves two and is More.
        std::size_t first = s.find_first_not_of('0');
        if (first == std::string::npos) return Days::AtMostTwo;  // all zeros
        if (s.size() - first > 1) return Days::More;
        return s[first] <= '2' ? Days::AtMostTwo : Days::More;
    }
    return Days::Unreadable;
}

}  // namespace

Pause sleeping_pause() {
    // Always true, so with this pause the notice watcher never returns.
    return [](std::chrono::seconds wait) {
        std::this_thread::sleep_for(wait);
        return true;
    };
}

void run_notice_watcher(const NoticeHooks& hooks) {
    for (;;) {
        std::optional<json> notice;
        try {
            notice = hooks.notice();
        } catch (const std::exception&) {
            notice.reset();
        }
        if (notice) {
            const std::string text = account::text_form(*notice);
            diag::line(text);
            hooks.set_label(text);
            if (!hooks.pause(kNoticeInterval)) return;
        } else {
            diag::line("L\xE1\xBB\x97i");  // "Lỗi"
            // An empty text replaces the last notice until a fetch succeeds again.
            hooks.set_label("");
            if (!hooks.pause(kNoticeRetry)) return;
        }
    }
}

void run_expiry_watcher(const ExpiryHooks& hooks) {
    for (;;) {
        std::optional<std::vector<std::string>> tokens;
        try {
            tokens = hooks.get_tokens();
        } catch (const std::exception&) {
            tokens.reset();
        }
        if (!tokens) return;  // unreadable token file: this watcher is done for the run

        for (const std::string& token : *tokens) {
            std::optional<json> days;
            try {
                days = hooks.days_left(token);
            } catch (const std::exception&) {
                days.reset();
            }
            // No answer for one token does not end the pass; the next is still asked.
            if (!days) continue;
            const std::string shown = account::text_form(*days);
            // A "-" anywhere in the text means expired, so -1 is caught here and never reaches
            // classify_days, where it would count as AtMostTwo.
            if (shown.find('-') != std::string::npos) {
                hooks.set_label("[" + account::shown_token(token) +
                                ":\xC4\x90\xC3\x83 H\xE1\xBA\xBET H\xE1\xBA\xA0N, VUI L\xC3\x92NG "
                                "GIA H\xE1\xBA\xA0N]");
            } else if (classify_days(*days) == Days::AtMostTwo) {
                hooks.set_label("[" + account::shown_token(token) +
                                ":S\xE1\xBA\xAEP H\xE1\xBA\xBET H\xE1\xBA\xA0N, C\xC3\x92N " +
                                shown + " NG\xC3\x80Y]");
            }
        }
        if (!hooks.pause(kExpiryInterval)) return;
    }
}

}  // namespace watchers
