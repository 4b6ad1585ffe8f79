#include "common/crvmDateTime.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace corv {

std::int64_t DaysFromCivil(int Year, int Month, int Day) {
  // Howard Hinnant's days_from_civil, shifted from 1970-01-01 to 1899-12-30.
  std::int64_t y = Year - (Month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = Month;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t unixDays = era * 146097 + doe - 719468;
  return unixDays + 25569;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second,
                         int Millisecond) {
  const double seconds = Hour * 3600.0 + Minute * 60.0 + Second + Millisecond / 1000.0;
  const double days = static_cast<double>(DaysFromCivil(Year, Month, Day));
  // Before 30 December 1899 the day counts down and the time of day still
  // counts up: 29 December 1899 at 06:00 is -1.25 (the integer part is the
  // day, the fraction the time), not -0.75, which is 30 December at 18:00.
  return days < 0 ? days - seconds / 86400.0 : days + seconds / 86400.0;
}

TDateTime DateTimeFromUnix(std::time_t Seconds, long Nanoseconds) {
  std::tm tm{};
  localtime_r(&Seconds, &tm);
  const double ms = static_cast<double>(Nanoseconds / 1000000);
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, static_cast<int>(ms));
}

TDateTime Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return DateTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

std::string FloatToStr(double Value) {
  if (Value == 0 || !std::isfinite(Value)) return Value == 0 ? "0" : (std::isnan(Value) ? "NAN" : (Value > 0 ? "INF" : "-INF"));
  char buf[64];
  // 15 significant digits: d.dddddddddddddde[+-]XX, rounded as printf's "%.14e".
  const auto written = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, 14);
  const std::string s(buf, written.ptr);
  std::string result;
  std::size_t p = 0;
  if (s[p] == '-') {
    result += '-';
    ++p;
  }
  std::string digits;
  for (; p < s.size() && s[p] != 'e'; ++p) {
    if (s[p] != '.') digits += s[p];
  }
  // to_chars writes the exponent with its sign ("e+05", "e-06"); from_chars reads no "+".
  const std::size_t exponentStart = p + 1 < s.size() && s[p + 1] == '+' ? p + 2 : p + 1;
  int exponent = 0;
  (void)std::from_chars(s.data() + exponentStart, s.data() + s.size(), exponent);  // always digits
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exponent < -5 || exponent >= 15) {
    result += digits[0];
    if (digits.size() > 1) {
      result += '.';
      result.append(digits, 1, std::string::npos);
    }
    result += 'E';
    result += std::to_string(exponent);
    return result;
  }
  if (exponent < 0) {
    result += "0.";
    result.append(static_cast<std::size_t>(-exponent - 1), '0');
    result += digits;
    return result;
  }
  const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    result += digits;
    result.append(intDigits - digits.size(), '0');
  } else {
    result.append(digits, 0, intDigits);
    result += '.';
    result.append(digits, intDigits, std::string::npos);
  }
  return result;
}

std::string FormatLocalStamp(std::time_t At) {
  std::tm tm{};
  localtime_r(&At, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(stamp, n);
}

}  // namespace corv
