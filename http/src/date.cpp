/*
 * Writes a time as 29 fixed-position characters into the caller's array, and keeps one such array
 * per thread so the text is rebuilt only when the clock's second changes.
 */
#include "date.hpp"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace tolvane::http {

std::string_view format_http_date(std::chrono::system_clock::time_point when, char (&room)[29]) {
  static constexpr char kDays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // Keeps the leading zero, so later offsets hold: 6 becomes "06".
  auto two = [](char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  std::memcpy(room, kDays[parts.tm_wday], 3);
  room[3] = ',';
  room[4] = ' ';
  two(room + 5, parts.tm_mday);
  room[7] = ' ';
  std::memcpy(room + 8, kMonths[parts.tm_mon], 3);
  room[11] = ' ';
  // tm_year counts from 1900: 94 gives 1994, written as 19 then 94.
  const int year = parts.tm_year + 1900;
  two(room + 12, year / 100);
  two(room + 14, year % 100);
  room[16] = ' ';
  two(room + 17, parts.tm_hour);
  room[19] = ':';
  two(room + 20, parts.tm_min);
  room[22] = ':';
  two(room + 23, parts.tm_sec);
  // Fills 25 to 28, leaving no terminator; the view carries the length.
  std::memcpy(room + 25, " GMT", 4);
  return std::string_view(room, sizeof room);
}

std::string_view http_date_now() {
  thread_local char text[29];
  // No second from the epoch onward equals -1, so a thread's first call formats.
  thread_local std::int64_t made_for = -1;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != made_for) {
    (void)format_http_date(now, text);
    made_for = second;
  }
  // Points into this thread's buffer: a later call may overwrite it, and it dangles once the
  // thread ends.
  return std::string_view(text, sizeof text);
}

}  // namespace tolvane::http
