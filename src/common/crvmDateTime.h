// Date-time values as the suite stores them: a double whose integer part counts
// days since 30 December 1899 and whose fraction is the time of day, local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace corv {

using TDateTime = double;

// Days from 1899-12-30 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int Year, int Month, int Day);

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int Millisecond = 0);

// The local date-time of a Unix time (seconds and nanoseconds since the epoch).
TDateTime DateTimeFromUnix(std::time_t Seconds, long Nanoseconds = 0);

// The current local date-time.
TDateTime Now();

// At as local time in the form "YYYY-MM-DD HH:MM:SS", as the log files
// written for people and filters stamp their lines.
std::string FormatLocalStamp(std::time_t At);

// A double in the general format with at most 15 significant digits: fixed
// notation without trailing zeros ("0" for zero, no separator for a whole
// number), scientific ("1.5E-7", "1E20") only for magnitudes below 0.00001 or
// with more than 15 digits before the separator. The separator is ".".
std::string FloatToStr(double Value);

}  // namespace corv
