#include "base/timefmt.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace base {

namespace {

using namespace std::chrono;

std::int64_t civilSeconds(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  auto days = sys_days(year(y) / month(mo) / day(d));
  return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

std::tm localTm(std::time_t t) {
  static std::mutex mu;
  std::tm tm{};
  std::lock_guard lk(mu);
  if (const std::tm* p = std::localtime(&t)) tm = *p;
  return tm;
}

long localOffsetSeconds(std::time_t t) {
  std::tm tm = localTm(t);
  if (tm.tm_mday == 0) return 0;
  std::int64_t asUtc = civilSeconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return static_cast<long>(asUtc - static_cast<std::int64_t>(t));
}

std::string rfc3339Local(WallTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  long off = localOffsetSeconds(static_cast<std::time_t>(secs));
  std::int64_t local = secs + off;
  auto days = floor<std::chrono::days>(sys_seconds(seconds(local)));
  year_month_day ymd(days);
  std::int64_t sod = local - static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::optional<WallTime> parseRfc3339(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!year_month_day(year(*y) / month(*mo) / day(*d)).ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
    if (digits == 0) return std::nullopt;
    for (std::size_t k = digits; k < 9; ++k) frac *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    off = (*oh * 3600L + *om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t secs = civilSeconds(*y, *mo, *d, *h, *mi, *se) - off;
  return WallTime(duration_cast<WallTime::duration>(seconds(secs) + nanoseconds(frac)));
}

}  // namespace base
