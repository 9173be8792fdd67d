#include "update/patch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace update {
namespace {

constexpr std::uint64_t kLimit = 64u << 20;
constexpr std::int64_t kTwo62 = std::int64_t{1} << 62;

struct Record {
  std::int64_t x, y, z;
};

std::string rawDeflate(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void putLe64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::string records(const std::vector<Record>& control) {
  std::string s;
  for (const auto& r : control) {
    putLe64(s, static_cast<std::uint64_t>(r.x));
    putLe64(s, static_cast<std::uint64_t>(r.y));
    putLe64(s, static_cast<std::uint64_t>(r.z));
  }
  return s;
}

std::string digest(std::string_view data) {
  platform::Sha256 h;
  h.update(data);
  auto d = h.finish();
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The parts of a patch; build() fills in whatever was not overridden from the
// old and new files and the three plain sections.
struct Parts {
  std::string magic{kPatchMagic};
  std::string oldFile, newFile;
  std::vector<Record> control;
  std::string controlTail, diff, extra;  // controlTail: raw bytes after the records
  std::optional<std::string> oldDigest, newDigest;
  std::optional<std::uint64_t> oldLen, newLen, controlLen, diffLen;
  // Compressed sections as they go into the file, instead of deflating the above.
  std::optional<std::string> controlZ, diffZ, extraZ;
  std::string trailer;  // raw bytes after the extra section

  std::string build() const {
    std::string c = controlZ.value_or(rawDeflate(records(control) + controlTail));
    std::string d = diffZ.value_or(rawDeflate(diff));
    std::string e = extraZ.value_or(rawDeflate(extra));
    std::string p = magic;
    p += oldDigest.value_or(digest(oldFile));
    p += newDigest.value_or(digest(newFile));
    putLe64(p, oldLen.value_or(oldFile.size()));
    putLe64(p, newLen.value_or(newFile.size()));
    putLe64(p, controlLen.value_or(c.size()));
    putLe64(p, diffLen.value_or(d.size()));
    EXPECT_EQ(p.size(), kPatchHeaderSize);
    return p + c + d + e + trailer;
  }
};

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A patch worked out by hand: additions that wrap, extra bytes, a record that
// makes no progress, and a run that starts before the old file and ends past
// it (those positions add nothing), then one wholly past its end.
Parts sample() {
  Parts p;
  p.oldFile = bytes({0x10, 0x20, 0xF0, 0x05});
  p.control = {
      {3, 2, -5},  // q 0 -> 3 -> -2
      {8, 0, 10},  // q -2 -> 6 -> 16
      {0, 0, 0},
      {2, 1, 0},  // q 16: nothing to add
  };
  p.diff = bytes({0x01, 0x02, 0x20, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFE});
  p.extra = "ABC";
  p.newFile = bytes({0x11, 0x22, 0x10, 'A', 'B', 1, 2, 0x13, 0x24, 0xF5, 0x0B, 7, 8, 0xFF, 0xFE, 'C'});
  return p;
}

void expectFails(const Parts& parts, const std::string& message, std::uint64_t limit = kLimit) {
  auto r = applyPatch(parts.oldFile, parts.build(), limit);
  ASSERT_FALSE(r.has_value()) << "expected: " << message;
  EXPECT_EQ(r.error().message, message);
  EXPECT_EQ(r.error().kind, base::ErrKind::Decode);
}

TEST(ApplyPatch, RebuildsTheNewFileFromHandWorkedRecords) {
  Parts p = sample();
  auto r = applyPatch(p.oldFile, p.build(), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, p.newFile);
  // A limit of exactly the new length is enough.
  EXPECT_TRUE(applyPatch(p.oldFile, p.build(), p.newFile.size()).has_value());
}

TEST(ApplyPatch, IgnoresWhatIsLeftInTheStreams) {
  Parts p = sample();
  p.control.push_back({-1, -1, 0});  // would be refused if it were read
  p.controlTail = "junk";
  p.diff += "more diff";
  p.extra += "more extra";
  p.trailer = "not deflate at all";
  auto r = applyPatch(p.oldFile, p.build(), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, p.newFile);
}

TEST(ApplyPatch, EmptyNewFileReadsNoRecord) {
  Parts p;
  p.oldFile = "old";
  p.controlZ = "garbage, never inflated";
  p.diffZ = p.extraZ = "";
  auto r = applyPatch(p.oldFile, p.build(), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->empty());
  // Its digest still has to be the empty file's.
  p.newDigest = digest("x");
  expectFails(p, "打完补丁校验不符");
}

// The old position may reach ±2^62 exactly; bytes facing such positions add
// nothing.
TEST(ApplyPatch, OldPositionMayReachTheBoundsOfItsRange) {
  struct Case {
    const char* what;
    std::vector<Record> control;
  } cases[] = {
      // q: 0 -> 1 -> 2^62 - 1 -> 2^62 (by x) -> 2 -> 3
      {"up to 2^62", {{1, 0, kTwo62 - 2}, {1, 0, 2 - kTwo62}, {1, 0, 0}}},
      // q: 0 -> 1 -> -2^62 (by z) -> -2^62 + 1 -> 2 -> 3
      {"down to -2^62", {{1, 0, -kTwo62 - 1}, {1, 0, kTwo62 + 1}, {1, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p;
    p.oldFile = bytes({1, 2, 3});
    p.control = c.control;
    p.diff = bytes({10, 20, 30});
    p.newFile = bytes({11, 20, 33});
    auto r = applyPatch(p.oldFile, p.build(), kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, p.newFile);
  }
}

// A new file of a few hundred kilobytes from a shifted, edited old one: long
// runs that cross many DEFLATE blocks and both ends of the old file.
TEST(ApplyPatch, RoundTripsALargeEditedFile) {
  constexpr std::int64_t kOldSize = 300000;
  std::mt19937 rng(7);
  std::string oldFile(kOldSize, '\0');
  for (auto& c : oldFile) c = static_cast<char>(rng());
  // q: 0 -> 120000 -> 270000; run to 370000 crosses the end; -> -40000; run
  // from -40000 to 50000 crosses the start.
  std::vector<Record> control = {{120000, 500, 150000}, {100000, 0, -410000}, {90000, 3000, 0}};
  std::string newFile, diff, extra;
  std::int64_t q = 0;
  for (const auto& r : control) {
    for (std::int64_t i = 0; i < r.x; ++i) {
      bool inside = q + i >= 0 && q + i < kOldSize;
      char base = inside ? oldFile[static_cast<std::size_t>(q + i)] : 0;
      char want = (i % 997 == 0 || !inside) ? static_cast<char>(rng()) : base;
      diff.push_back(static_cast<char>(want - base));
      newFile.push_back(want);
    }
    q += r.x;
    std::string added;
    for (std::int64_t i = 0; i < r.y; ++i) added.push_back(static_cast<char>('a' + i % 26));
    extra += added;
    newFile += added;
    q += r.z;
  }
  Parts p;
  p.oldFile = oldFile;
  p.newFile = newFile;
  p.control = control;
  p.diff = diff;
  p.extra = extra;
  auto r = applyPatch(oldFile, p.build(), kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->size(), newFile.size());
  EXPECT_TRUE(*r == newFile);
}

TEST(ApplyPatch, RefusesBadPatchesInOrder) {
  const std::string body = sample().build().substr(kPatchHeaderSize);
  struct Case {
    const char* what;
    std::function<void(Parts&)> change;
    std::string message;
    std::uint64_t limit = kLimit;
  } cases[] = {
      {"wrong magic 0", [](Parts& p) { p.magic[0] = 'o'; }, "不是补丁文件"},
      {"wrong magic 1", [](Parts& p) { p.magic[1] = 'S'; }, "不是补丁文件"},
      {"wrong magic 2", [](Parts& p) { p.magic[2] = 'F'; }, "不是补丁文件"},
      {"wrong magic 3", [](Parts& p) { p.magic[3] = '2'; }, "不是补丁文件"},
      {"magic wrong before anything else",
       [](Parts& p) {
         p.magic = "BSD1";
         p.oldDigest = digest("other");
       },
       "不是补丁文件"},
      {"made for another old file, also of another length",
       [](Parts& p) {
         p.oldDigest = digest("other");
         p.oldLen = 5;
       },
       "补丁不是给这个版本的"},
      {"old length differs", [](Parts& p) { p.oldLen = 5; }, "老包长度不符"},
      {"old length differs before the new one is judged",
       [](Parts& p) {
         p.oldLen = 0;
         p.newLen = std::uint64_t{1} << 63;
       },
       "老包长度不符"},
      {"new length 2^63", [](Parts& p) { p.newLen = std::uint64_t{1} << 63; },
       "补丁声称新包 9223372036854775808 字节，超过上限"},
      {"new length 2^64 - 1", [](Parts& p) { p.newLen = ~std::uint64_t{0}; },
       "补丁声称新包 18446744073709551615 字节，超过上限"},
      {"new length one above the limit", [](Parts&) {}, "补丁声称新包 16 字节，超过上限", 15},
      {"control section overruns", [&](Parts& p) { p.controlLen = body.size() + 1; }, "补丁被截断"},
      {"control length near 2^64", [](Parts& p) { p.controlLen = ~std::uint64_t{0}; }, "补丁被截断"},
      {"diff section overruns",
       [&](Parts& p) {
         p.controlLen = 10;
         p.diffLen = body.size() - 9;
       },
       "补丁被截断"},
      {"diff length near 2^64", [](Parts& p) { p.diffLen = ~std::uint64_t{0} - 5; }, "补丁被截断"},
      {"control section cut short",
       [](Parts& p) {
         std::string z = rawDeflate(records(p.control));
         p.controlZ = z.substr(0, z.size() - 3);
       },
       "补丁控制段坏了"},
      {"control section not deflate", [](Parts& p) { p.controlZ = std::string(40, '\xFF'); }, "补丁控制段坏了"},
      {"control section empty", [](Parts& p) { p.controlZ = ""; }, "补丁控制段坏了"},
      {"control stream ends early", [](Parts& p) { p.control.pop_back(); }, "补丁控制段坏了"},
      {"control stream ends inside a record",
       [](Parts& p) {
         p.control.pop_back();
         p.controlTail = std::string(23, '\0');
       },
       "补丁控制段坏了"},
      {"records that make no progress, then the end",
       [](Parts& p) {
         p.control = {{3, 2, -5}, {0, 0, 0}, {0, 0, 7}};
       },
       "补丁控制段坏了"},
      {"negative x", [](Parts& p) { p.control[1].x = -1; }, "补丁控制段坏了"},
      {"negative y", [](Parts& p) { p.control[0].y = -2; }, "补丁控制段坏了"},
      {"most negative x", [](Parts& p) { p.control[0].x = INT64_MIN; }, "补丁控制段坏了"},
      {"x beyond the new file", [](Parts& p) { p.control[3].x = 4; }, "补丁控制段坏了"},
      {"huge x", [](Parts& p) { p.control[0].x = INT64_MAX; }, "补丁控制段坏了"},
      {"y beyond the new file", [](Parts& p) { p.control[3].y = 2; }, "补丁控制段坏了"},
      {"huge y", [](Parts& p) { p.control[0].y = INT64_MAX; }, "补丁控制段坏了"},
      {"x is checked before the diff is read",
       [](Parts& p) {
         p.control[0].x = -1;
         p.diff.clear();
       },
       "补丁控制段坏了"},
      {"y is checked after the diff is read",
       [](Parts& p) {
         p.control[0].y = 100;
         p.diff.resize(2);
       },
       "补丁差值段坏了"},
      {"z moves the old position past 2^62", [](Parts& p) { p.control[0].z = kTwo62 - 2; }, "补丁控制段坏了"},
      {"z moves the old position below -2^62", [](Parts& p) { p.control[0].z = -kTwo62 - 4; }, "补丁控制段坏了"},
      {"z of the most negative value", [](Parts& p) { p.control[0].z = INT64_MIN; }, "补丁控制段坏了"},
      {"z of the largest value", [](Parts& p) { p.control[0].z = INT64_MAX; }, "补丁控制段坏了"},
      {"x moves the old position past 2^62",
       [](Parts& p) { p.control[0].z = kTwo62 - 3; },  // q = 2^62 after record 0, then x = 8
       "补丁控制段坏了"},
      {"diff stream short", [](Parts& p) { p.diff.pop_back(); }, "补丁差值段坏了"},
      {"diff stream empty", [](Parts& p) { p.diff.clear(); }, "补丁差值段坏了"},
      {"diff section not deflate", [](Parts& p) { p.diffZ = "\xFF\xFF\xFF\xFF"; }, "补丁差值段坏了"},
      {"diff section cut short", [](Parts& p) { p.diffZ = rawDeflate(p.diff).substr(0, 4); }, "补丁差值段坏了"},
      {"extra stream short", [](Parts& p) { p.extra.pop_back(); }, "补丁新增段坏了"},
      {"extra section missing", [](Parts& p) { p.extraZ = ""; }, "补丁新增段坏了"},
      {"extra section not deflate", [](Parts& p) { p.extraZ = "\xFF\xFF\xFF\xFF"; }, "补丁新增段坏了"},
      {"result differs from the new digest", [](Parts& p) { p.diff[0] = 0x02; }, "打完补丁校验不符"},
      {"new digest wrong", [](Parts& p) { p.newDigest = digest("other"); }, "打完补丁校验不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p = sample();
    c.change(p);
    expectFails(p, c.message, c.limit);
  }
}

TEST(ApplyPatch, RefusesShortPatchesAsNotAPatch) {
  const std::string whole = sample().build();
  for (std::size_t n : {std::size_t{0}, std::size_t{4}, kPatchHeaderSize - 1}) {
    auto r = applyPatch(sample().oldFile, whole.substr(0, n), kLimit);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().message, "不是补丁文件") << n;
  }
  // The header alone is a patch, whose sections then turn out missing.
  auto r = applyPatch(sample().oldFile, whole.substr(0, kPatchHeaderSize), kLimit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "补丁被截断");
}

}  // namespace
}  // namespace update
