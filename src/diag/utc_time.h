// The time stamp of a log line, made without the C library's calendar functions (gmtime is not
// safe beside other threads, and its safe forms differ between Windows and Linux).
#pragma once

#include <cstdint>
#include <string>

namespace diag {

// "2026-12-18T19:48:08.123Z": the UTC time of `ms_since_epoch`, to the millisecond, in the
// proleptic Gregorian calendar (times before 1970 too).
std::string utc_time_stamp(std::int64_t ms_since_epoch);

}  // namespace diag
