/*
 * Splits a millisecond count into whole days and the time within the day, turns the days into a
 * date with integer arithmetic alone, and prints both as one stamp.
 */
#include "diag/utc_time.h"

#include <cstdio>

namespace diag {
namespace {

// Days since 1970-01-01 -> proleptic Gregorian year, month, day (H. Hinnant's algorithm).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Counts from 0000-03-01 instead, so that a leap day comes last in its year; 1970-01-01
    // becomes day 719468.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    if (m <= 2) ++y;
}

}  // namespace

std::string utc_time_stamp(std::int64_t ms_since_epoch) {
    std::int64_t days = ms_since_epoch / 86400000;
    std::int64_t ms_of_day = ms_since_epoch % 86400000;
    // Division rounds toward zero: -1 ms gives day 0 and remainder -1, which become day -1 and
    // 86399999, or 1969-12-31T23:59:59.999Z.
    if (ms_of_day < 0) {
        ms_of_day += 86400000;
        --days;
    }
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<long long>(year), month, day, int(ms_of_day / 3600000),
                  int(ms_of_day / 60000 % 60), int(ms_of_day / 1000 % 60), int(ms_of_day % 1000));
    return text;
}

}  // namespace diag
