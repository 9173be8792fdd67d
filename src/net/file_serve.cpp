#include "net/file_serve.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "platform/sys.h"

namespace net {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// More ranges than this in one request is not a media player resuming: the
// whole file is cheaper than the parts.
constexpr std::size_t kMaxRanges = 64;

// Reads a date left to right.
struct Cursor {
  std::string_view s;

  bool lit(std::string_view t) {
    if (!s.starts_with(t)) return false;
    s.remove_prefix(t.size());
    return true;
  }
  bool digits(std::size_t n, int& out) {
    if (s.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    out = v;
    return true;
  }
  // The index of the table entry that follows, or -1.
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& table) {
    for (std::size_t i = 0; i < N; ++i)
      if (lit(table[i])) return static_cast<int>(i);
    return -1;
  }
  // "hh:mm:ss"
  bool time(int& h, int& m, int& sec) { return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec); }
};

std::optional<base::WallTime> makeDate(int y, int mon, int d, int h, int m, int s) {
  if (mon < 0 || h > 23 || m > 59 || s > 59) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mon + 1)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  // The clock counts nanoseconds on some systems: a date it cannot hold is none.
  sys_seconds t = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  if (t < ceil<seconds>(base::WallTime::min()) || t > floor<seconds>(base::WallTime::max())) return std::nullopt;
  return time_point_cast<base::WallTime::duration>(t);
}

bool isTchar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && kExtra.find(c) != std::string_view::npos);
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1*DIGIT that fits in 64 bits.
std::optional<std::uint64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Runs the caller's end-of-transfer hook once, when it goes.
class EndGuard {
 public:
  explicit EndGuard(TransferEnd f) : f_(std::move(f)) {}
  EndGuard(EndGuard&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  EndGuard& operator=(EndGuard&&) = delete;
  EndGuard(const EndGuard&) = delete;
  ~EndGuard() {
    if (!f_) return;
    try {
      f_();
    } catch (const std::exception& e) {
      base::diagf("文件传输结束处理出错：{}", base::escapeForLog(e.what()));
    } catch (...) {
      base::diagf("文件传输结束处理出错：未知异常");
    }
  }

 private:
  TransferEnd f_;
};

// A reply body made of text pieces and byte spans of one file, in order.
class SegmentSource final : public BodySource {
 public:
  struct Segment {
    std::string text;  // sent as is when `length` is 0
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  SegmentSource(std::shared_ptr<const platform::ReadOnlyFile> file, std::vector<Segment> segs, EndGuard end)
      : end_(std::move(end)), file_(std::move(file)), segs_(std::move(segs)) {}

  base::Result<std::size_t> read(std::span<char> out) override {
    std::size_t filled = 0;
    while (filled < out.size() && index_ < segs_.size()) {
      const Segment& s = segs_[index_];
      std::size_t n;
      if (s.length == 0) {
        n = std::min(out.size() - filled, s.text.size() - static_cast<std::size_t>(pos_));
        std::copy_n(s.text.data() + pos_, n, out.data() + filled);
        pos_ += n;
        if (pos_ == s.text.size()) next();
      } else {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - filled, s.length - pos_));
        auto r = file_->readAt(s.offset + pos_, out.subspan(filled, want));
        if (!r) {
          if (filled > 0) return filled;
          return base::fail(r.error());
        }
        n = *r;
        // The file became shorter than it was: what was announced cannot be sent.
        if (n == 0) return filled > 0 ? base::Result<std::size_t>(filled) : base::fail("文件变短了", base::ErrKind::Io);
        pos_ += n;
        if (pos_ == s.length) next();
      }
      filled += n;
    }
    return filled;
  }

  bool direct() const override { return segs_.size() == 1 && segs_[0].length > 0; }
  base::Result<std::size_t> sendDirect(platform::FileSender& to, std::size_t max) override {
    if (!direct() || index_ > 0) return 0;
    const Segment& s = segs_[0];
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max, s.length - pos_));
    auto sent = to.send(*file_, s.offset + pos_, want);
    if (!sent) return base::fail(sent.error());
    pos_ += *sent;
    if (pos_ == s.length) next();
    return *sent;
  }

 private:
  void next() {
    ++index_;
    pos_ = 0;
  }

  EndGuard end_;  // first: it runs once the file is closed
  std::shared_ptr<const platform::ReadOnlyFile> file_;
  std::vector<Segment> segs_;
  std::size_t index_ = 0;
  std::uint64_t pos_ = 0;
};

std::string randomBoundary() {
  std::array<std::uint8_t, 12> bytes{};
  platform::randomBytes(bytes);
  return base::hexLower(std::span<const std::uint8_t>(bytes));
}

bool isStar(std::string_view v) {
  return trimOws(v) == "*";
}

// If-Range: an entity tag never matches (none is sent); a date must be the
// modification time to the second.
bool ifRangeHolds(std::string_view v, sys_seconds lastModified) {
  v = trimOws(v);
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  auto d = parseHttpDate(v);
  return d && floor<seconds>(*d) == lastModified;
}

}  // namespace

std::string httpDate(base::WallTime t) {
  auto secs = floor<seconds>(t);
  auto dayStart = floor<days>(secs);
  year_month_day ymd{dayStart};
  hh_mm_ss hms{secs - dayStart};
  weekday wd{dayStart};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<base::WallTime> parseHttpDate(std::string_view text) {
  int y = 0, mon = -1, d = 0, h = 0, m = 0, s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    Cursor c{text};
    if (c.name(kDays) >= 0 && c.lit(", ") && c.digits(2, d) && c.lit(" ") && (mon = c.name(kMonths)) >= 0 &&
        c.lit(" ") && c.digits(4, y) && c.lit(" ") && c.time(h, m, s) && c.lit(" GMT") && c.s.empty())
      return makeDate(y, mon, d, h, m, s);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    Cursor c{text};
    if (c.name(kLongDays) >= 0 && c.lit(", ") && c.digits(2, d) && c.lit("-") && (mon = c.name(kMonths)) >= 0 &&
        c.lit("-") && c.digits(2, y) && c.lit(" ") && c.time(h, m, s) && c.lit(" GMT") && c.s.empty()) {
      // A two-digit year more than 50 years ahead is the last such year in the past.
      int now = static_cast<int>(year_month_day(floor<days>(system_clock::now())).year());
      y += 2000;
      while (y > now + 50) y -= 100;
      return makeDate(y, mon, d, h, m, s);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    Cursor c{text};
    if (c.name(kDays) >= 0 && c.lit(" ") && (mon = c.name(kMonths)) >= 0 && c.lit(" ") &&
        (c.lit(" ") ? c.digits(1, d) : c.digits(2, d)) && c.lit(" ") && c.time(h, m, s) && c.lit(" ") &&
        c.digits(4, y) && c.s.empty())
      return makeDate(y, mon, d, h, m, s);
  }
  return std::nullopt;
}

std::string_view contentTypeFor(std::string_view pathOrName) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".zip", "application/zip"},
  };
  auto slash = pathOrName.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? pathOrName : pathOrName.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = base::toLowerAscii(name.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (ext == e) return type;
  }
  return "application/octet-stream";
}

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  const RangeRequest whole{RangeRequest::Outcome::Whole, {}};
  const RangeRequest unsatisfiable{RangeRequest::Outcome::Unsatisfiable, {}};
  header = trimOws(header);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || eq == 0) return unsatisfiable;
  std::string_view unit = header.substr(0, eq);
  if (!std::all_of(unit.begin(), unit.end(), isTchar)) return unsatisfiable;
  if (!base::iequalsAscii(unit, "bytes")) return whole;  // a unit we do not serve

  RangeRequest out{RangeRequest::Outcome::Partial, {}};
  std::size_t asked = 0;
  std::string_view set = header.substr(eq + 1);
  while (true) {
    auto comma = set.find(',');
    std::string_view item = trimOws(set.substr(0, comma));
    if (!item.empty()) {  // empty list elements are allowed and mean nothing
      ++asked;
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return unsatisfiable;
      std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      ByteRange r;
      bool inside = false;
      if (a.empty()) {
        auto n = parseCount(b);  // the last n bytes
        if (!n) return unsatisfiable;
        inside = *n > 0 && size > 0;
        if (inside) r = {size - std::min(*n, size), size - 1};
      } else {
        auto first = parseCount(a);
        auto last = b.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parseCount(b);
        if (!first || !last || *last < *first) return unsatisfiable;
        inside = *first < size;
        if (inside) r = {*first, std::min(*last, size - 1)};
      }
      if (inside && out.ranges.size() <= kMaxRanges) out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (asked == 0) return unsatisfiable;
  // Nothing of an empty file can be a part: the whole (empty) file it is.
  if (size == 0 || asked > kMaxRanges) return whole;
  if (out.ranges.empty()) return unsatisfiable;
  // Overlapping ranges that add up to more than the file: sending the file once is cheaper.
  std::uint64_t total = 0;
  for (const auto& r : out.ranges) {
    total += r.length();
    if (total > size) return whole;
  }
  return out;
}

base::Result<ServedFile> openForServing(const std::filesystem::path& path) {
  auto f = platform::ReadOnlyFile::open(path);
  if (!f) return base::fail(f.error());
  ServedFile s;
  s.size = f->size();
  s.modified = f->modified();
  s.file = std::make_shared<const platform::ReadOnlyFile>(std::move(*f));
  return s;
}

void serveFile(const ServerRequest& req, ServerResponse& resp, ServedFile file, std::string contentType,
               TransferEnd onEnd) {
  EndGuard end(std::move(onEnd));
  const auto lastModified = floor<seconds>(file.modified);
  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  resp.setHeader("Last-Modified", httpDate(lastModified));
  resp.setHeader("Accept-Ranges", "bytes");
  auto bodiless = [&](int status) {
    resp.status = status;
    resp.setBody({});
    file.file.reset();  // closed before the hook runs, as after a transfer
  };

  // Preconditions, in the order that keeps them consistent with each other.
  if (auto v = req.header("If-Match")) {
    if (!isStar(*v)) return bodiless(412);
  } else if (auto v = req.header("If-Unmodified-Since")) {
    auto d = parseHttpDate(trimOws(*v));
    if (d && lastModified > floor<seconds>(*d)) return bodiless(412);
  }
  if (auto v = req.header("If-None-Match")) {
    if (isStar(*v)) return bodiless(getOrHead ? 304 : 412);
  } else if (auto v = req.header("If-Modified-Since"); v && getOrHead) {
    auto d = parseHttpDate(trimOws(*v));
    if (d && lastModified <= floor<seconds>(*d)) return bodiless(304);
  }

  // Ranges are defined for GET only.
  RangeRequest ranges;
  if (auto v = req.header("Range"); v && req.method == "GET") {
    auto ifRange = req.header("If-Range");
    if (!ifRange || ifRangeHolds(*ifRange, lastModified)) ranges = parseRange(*v, file.size);
  }

  using Outcome = RangeRequest::Outcome;
  std::vector<SegmentSource::Segment> segs;
  std::uint64_t length = 0;
  if (ranges.outcome == Outcome::Unsatisfiable) {
    resp.setHeader("Content-Range", fmt::format("bytes */{}", file.size));
    return bodiless(416);
  }
  if (ranges.outcome == Outcome::Whole) {
    if (!contentType.empty()) resp.setHeader("Content-Type", std::move(contentType));
    if (file.size == 0) return bodiless(200);
    resp.status = 200;
    segs.push_back({.offset = 0, .length = file.size});
    length = file.size;
  } else if (ranges.ranges.size() == 1) {
    const ByteRange& r = ranges.ranges.front();
    resp.status = 206;
    if (!contentType.empty()) resp.setHeader("Content-Type", std::move(contentType));
    resp.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, file.size));
    segs.push_back({.offset = r.first, .length = r.length()});
    length = r.length();
  } else {
    std::string boundary = randomBoundary();
    resp.status = 206;
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
      const ByteRange& r = ranges.ranges[i];
      std::string head = fmt::format("{}--{}\r\n", i == 0 ? "" : "\r\n", boundary);
      if (!contentType.empty()) head += fmt::format("Content-Type: {}\r\n", contentType);
      head += fmt::format("Content-Range: bytes {}-{}/{}\r\n\r\n", r.first, r.last, file.size);
      length += head.size() + r.length();
      segs.push_back({.text = std::move(head)});
      segs.push_back({.offset = r.first, .length = r.length()});
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    length += tail.size();
    segs.push_back({.text = std::move(tail)});
    resp.setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  resp.setStream(std::make_unique<SegmentSource>(std::move(file.file), std::move(segs), std::move(end)), length);
}

}  // namespace net
