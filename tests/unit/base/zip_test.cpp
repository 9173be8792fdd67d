#include "base/zip.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/zip_writer.h"

namespace base::zip {
namespace {

using namespace testzip;

// The offset of the end record in an archive without a comment.
std::size_t endRecord(const std::string& zip) { return zip.size() - 22; }

// Bytes that hardly compress, so that the compressed data spans several blocks too.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x % 40 + 'a');  // printable, about 5 bits a byte
  }
  return s;
}

struct Extracted {
  Result<std::uint64_t> result;
  std::string data;
  std::size_t largestBlock = 0;
};

Extracted extractOne(const Archive& a, const Entry& e, std::uint64_t limit = 1ull << 30) {
  Extracted x{std::uint64_t{0}, {}, 0};
  x.result = a.extract(
      e,
      [&](std::span<const char> b) -> Status {
        x.data.append(b.data(), b.size());
        x.largestBlock = std::max(x.largestBlock, b.size());
        return ok();
      },
      limit);
  return x;
}

// ---------------------------------------------------------------------------

TEST(ZipRead, StoredAndDeflatedEntriesComeBackWhole) {
  const std::string big = pattern(300'000);  // several blocks in and out
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "plain");
    std::vector<Item> items = {
        {.name = "dir/"},
        {.name = "dir/big.bin", .data = big, .zip64 = zip64},
        {.name = "readme.txt", .data = "hello", .method = kStored, .zip64 = zip64},
        {.name = "empty.txt", .data = "", .zip64 = zip64},
        {.name = "stream.bin", .data = big.substr(0, 70'000), .zip64 = zip64, .descriptor = true},
        {.name = "win\\sub\\", .method = kStored},
    };
    const std::string zip = build(items, {.zip64End = zip64});
    MemorySource src(zip);
    auto a = open(src);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_EQ(a->entries().size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Entry& e = a->entries()[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, items[i].name);
      EXPECT_EQ(e.size, items[i].data.size());
      EXPECT_EQ(e.method, items[i].method);
      EXPECT_EQ(e.directory, i == 0 || i == 5);
      Extracted x = extractOne(*a, e);
      ASSERT_TRUE(x.result) << x.result.error().message;
      EXPECT_EQ(*x.result, items[i].data.size());
      EXPECT_TRUE(x.data == items[i].data);
      EXPECT_LE(x.largestBlock, 64u * 1024);
    }
  }
}

TEST(ZipRead, ArchiveAfterAStubAndBeforeAComment) {
  const std::vector<Item> items = {{.name = "a.txt", .data = "alpha"}, {.name = "b.txt", .data = pattern(5000)}};
  const std::string zip = build(items, {.prefix = std::string(1234, 'M') + "PK\x05\x06", .comment = "PK\x05\x06" + std::string(40, 'x')});
  MemorySource src(zip);
  auto a = open(src);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->entries().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    Extracted x = extractOne(*a, a->entries()[i]);
    ASSERT_TRUE(x.result) << x.result.error().message;
    EXPECT_TRUE(x.data == items[i].data);
  }
}

// Archives written by real tools (make_fixtures.py).
struct Fixture {
  std::string_view name;
  std::string_view bytes;
};
constexpr Fixture kFixtures[] = {
#include "zip/fixtures.inc"
};

TEST(ZipRead, ArchivesFromRealTools) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * i) % 256);
  const std::map<std::string, std::string> files = {
      {"hello.txt", "hello, world\n"}, {"dir/data.bin", data}, {"dir/吧台.txt", "吧台\n"}};
  const std::map<std::string_view, std::size_t> fileCounts = {{"py-empty.zip", 0}, {"zip-stream.zip", 2}};

  ASSERT_GE(std::size(kFixtures), 5u);
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    MemorySource src{std::string(f.bytes)};
    auto a = open(src);
    if (f.name == "zip-symlink.zip") {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message, "符号链接：link");
      continue;
    }
    ASSERT_TRUE(a) << a.error().message;
    std::size_t seen = 0;
    for (const Entry& e : a->entries()) {
      Extracted x = extractOne(*a, e);
      ASSERT_TRUE(x.result) << e.name << ": " << x.result.error().message;
      if (e.directory) {
        EXPECT_EQ(e.name, "dir/");
        EXPECT_TRUE(x.data.empty());
        continue;
      }
      auto want = files.find(e.name);
      ASSERT_NE(want, files.end()) << e.name;
      EXPECT_TRUE(x.data == want->second) << e.name;
      ++seen;
    }
    auto count = fileCounts.find(f.name);
    EXPECT_EQ(seen, count == fileCounts.end() ? files.size() : count->second);
  }
}

// ---------------------------------------------------------------------------
// Archives that open() refuses as a whole.

TEST(ZipOpen, RefusesHostileAndBrokenArchives) {
  const Item file{.name = "a.txt", .data = "alpha"};
  const std::string good = build({file, {.name = "b.txt", .data = "beta"}});

  std::string pastEnd = good;
  set32(pastEnd, endRecord(good) + 16, static_cast<std::uint32_t>(good.size()));  // directory offset
  std::string bigDir = good;
  set32(bigDir, endRecord(good) + 12, 0x7FFFFFFF);  // directory size
  std::string moreEntries = good;
  moreEntries[endRecord(good) + 8] = moreEntries[endRecord(good) + 10] = 3;
  std::string fewerEntries = good;
  fewerEntries[endRecord(good) + 8] = fewerEntries[endRecord(good) + 10] = 1;
  std::string cut = good;
  cut.erase(cut.size() - 22 - 10, 10);  // ten bytes out of the directory
  std::string localPast = build({file});
  set32(localPast, localPast.find("PK\x01\x02", 0) + 42, 0x10000);
  std::string noSig = good;
  noSig[noSig.find("PK\x01\x02")] = 'X';
  std::string zip64Lie = build({{.name = "a.txt", .data = "alpha", .zip64 = true}}, {.zip64End = true});
  zip64Lie[zip64Lie.find("PK\x01\x02") + 30] = 4;  // extra length 4: sizes missing

  const Item symlink{.name = "link", .data = "/etc/passwd", .method = kStored, .madeBy = 0x031E,
                     .external = 0120777u << 16};
  const Item unixFile{.name = "run.sh", .data = "#!/bin/sh", .madeBy = 0x031E, .external = 0100755u << 16};
  // The same mode bits from a DOS host mean nothing.
  const Item dosLink{.name = "x", .data = "y", .madeBy = 0x0014, .external = 0120777u << 16};

  struct Case {
    const char* what;
    std::string zip;
    std::string message;
    ErrKind kind = ErrKind::Decode;
  };
  const Case cases[] = {
      {"empty file", "", "不是 ZIP 文件"},
      {"text", std::string(5000, 'x'), "不是 ZIP 文件"},
      {"end record only half there", good.substr(0, good.size() - 5), "不是 ZIP 文件"},
      {"encrypted", build({file, {.name = "s.txt", .data = "x", .flags = 1}}), "加密的条目：s.txt"},
      {"symbolic link", build({unixFile, symlink}), "符号链接：link"},
      {"same name", build({file, file}), "条目重名：a.txt"},
      {"same name in other case", build({file, {.name = "A.TXT"}}), "条目重名：A.TXT"},
      {"backslash for slash", build({{.name = "d/x"}, {.name = "d\\x"}}), "条目重名：d\\\\x"},  // escaped for logs
      {"file and folder", build({{.name = "D/"}, {.name = "d"}}), "条目重名：d"},
      {"NUL in a name", build({{.name = std::string("a\0b", 3)}}), "条目名含 NUL"},
      {"directory past the end", pastEnd, "ZIP 目录损坏"},
      {"directory cut short", cut, "ZIP 目录损坏"},
      {"more entries than listed", moreEntries, "ZIP 目录损坏"},
      {"fewer entries than listed", fewerEntries, "ZIP 目录损坏"},
      {"central header signature", noSig, "ZIP 目录损坏"},
      {"local header past the directory", localPast, "ZIP 目录损坏"},
      {"compressed size past the end", build({{.name = "a", .data = "abc", .compressedSize = 1u << 20}}),
       "ZIP 目录损坏"},
      {"ZIP64 extra without the sizes", zip64Lie, "ZIP 目录损坏"},
      {"directory over the cap", bigDir, "ZIP 目录过大", ErrKind::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource src(c.zip);
    auto a = open(src);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, c.message);
    EXPECT_EQ(a.error().kind, c.kind);
  }

  // The entry count lives in 16 bits here; the cap is met through ZIP64.
  std::string many = build({file}, {.zip64End = true});
  std::size_t at64 = many.find(std::string_view("PK\x06\x06", 4));
  for (std::size_t field : {24u, 32u}) {
    std::string n;
    put64(n, kMaxEntries + 1);
    many.replace(at64 + field, 8, n);
  }
  MemorySource src(many);
  auto a = open(src);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "ZIP 条目过多");
  EXPECT_EQ(a.error().kind, ErrKind::TooLarge);

  MemorySource dos(build({unixFile, dosLink}));
  EXPECT_TRUE(open(dos)) << "a DOS host's attributes are not a link";
}

TEST(ZipOpen, AcceptsUnsafeNamesThatTheCallerMustRefuse) {
  const std::vector<std::string> names = {"../evil.exe", "/etc/passwd", "C:/Windows/x.dll", "a\\..\\..\\b",
                                          "CON",         "dir/nul.txt", "x:stream"};
  std::vector<Item> items;
  for (const auto& n : names) items.push_back({.name = n, .data = "x"});
  MemorySource src(build(items));
  auto a = open(src);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->entries().size(), names.size());
  for (const Entry& e : a->entries()) EXPECT_FALSE(safeEntryName(e.name)) << e.name;
}

// ---------------------------------------------------------------------------
// Entries that open() lists but whose data is refused.

TEST(ZipExtract, StopsAtTheDeclaredSizeAndChecksEverything) {
  const std::string zeros(10u << 20, '\0');
  const std::string text = pattern(200'000);
  const std::string deflated = rawDeflate(text);

  struct Case {
    const char* what;
    Item item;
    std::string message;
    std::uint64_t limit = 1ull << 30;
    ErrKind kind = ErrKind::Decode;
  };
  const Case cases[] = {
      {"bomb declaring less", {.name = "bomb", .data = zeros, .size = 1000}, "条目数据损坏"},
      {"bomb declaring less, in a block", {.name = "b", .data = zeros, .size = 100'000}, "条目数据损坏"},
      {"declaring more", {.name = "m", .data = text, .size = text.size() + 1}, "条目数据损坏"},
      {"wrong CRC", {.name = "c", .data = text, .crc = crcOf(text) ^ 1}, "CRC 校验不符"},
      {"stored, wrong CRC", {.name = "c", .data = "abc", .method = kStored, .crc = 7}, "CRC 校验不符"},
      {"unsupported method", {.name = "bz", .data = "x", .method = 12, .payload = "x"}, "不支持的压缩方式 12"},
      {"stream cut short",
       {.name = "t", .data = text, .payload = deflated.substr(0, deflated.size() / 2)},
       "条目数据损坏"},
      {"not deflate", {.name = "j", .data = "abc", .payload = std::string(64, '\xFF')}, "条目数据损坏"},
      {"stored sizes differ", {.name = "s", .data = "abcd", .method = kStored, .size = 3}, "条目数据损坏"},
      {"local name differs", {.name = "good.txt", .data = "x", .localName = "../bad.txt"}, "条目数据损坏"},
      {"declared over the limit", {.name = "l", .data = text}, "解压后超过大小上限", text.size() - 1,
       ErrKind::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource src(build({c.item}));
    auto a = open(src);
    ASSERT_TRUE(a) << a.error().message;
    const Entry& e = a->entries().front();
    Extracted x = extractOne(*a, e, c.limit);
    ASSERT_FALSE(x.result);
    EXPECT_EQ(x.result.error().message, c.message);
    EXPECT_EQ(x.result.error().kind, c.kind);
    EXPECT_LE(x.data.size(), std::min(e.size, c.limit));
  }
}

TEST(ZipExtract, ReadsOnlyWhatTheDirectoryDeclares) {
  // Compressed data that ends inside the declared compressed size of the next
  // entry: the reader must not run on into it.
  const std::string text = pattern(50'000);
  std::string zip = build({{.name = "a", .data = text}, {.name = "b", .data = "bee"}});
  MemorySource src(zip);
  auto a = open(src);
  ASSERT_TRUE(a);
  Entry shorter = a->entries()[0];
  shorter.compressedSize -= 10;
  EXPECT_FALSE(extractOne(*a, shorter).result);

  // A broken local header signature.
  zip[0] = 'X';
  MemorySource broken(zip);
  auto b = open(broken);
  ASSERT_TRUE(b);
  Extracted x = extractOne(*b, b->entries()[0]);
  ASSERT_FALSE(x.result);
  EXPECT_EQ(x.result.error().message, "条目数据损坏");
  EXPECT_TRUE(extractOne(*b, b->entries()[1]).result);
}

TEST(ZipExtract, ErrorsOfSinkAndSourceComeBackAsTheyAre) {
  const std::string text = pattern(200'000);
  MemorySource src(build({{.name = "a", .data = text}}));
  auto a = open(src);
  ASSERT_TRUE(a);
  int calls = 0;
  auto r = a->extract(
      a->entries()[0],
      [&](std::span<const char>) -> Status {
        ++calls;
        return fail("磁盘已满", ErrKind::Io);
      },
      1ull << 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "磁盘已满");
  EXPECT_EQ(r.error().kind, ErrKind::Io);
  EXPECT_EQ(calls, 1);

  // A source that fails to read the entry's data (from offset 31, after the
  // local header and the name "a"), but not the directory.
  struct Failing final : Source {
    MemorySource inner;
    explicit Failing(std::string zip) : inner(std::move(zip)) {}
    std::uint64_t size() const override { return inner.size(); }
    Result<std::size_t> readAt(std::uint64_t off, std::span<char> out) const override {
      if (off >= 31 && off < 1000) return fail("读取失败", ErrKind::Io);
      return inner.readAt(off, out);
    }
  };
  Failing failing(build({{.name = "a", .data = pattern(5000), .method = kStored}}));
  auto f = open(failing);
  ASSERT_TRUE(f) << f.error().message;
  auto e = f->extract(f->entries()[0], [](std::span<const char>) { return ok(); }, 1ull << 30);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "读取失败");
  EXPECT_EQ(e.error().kind, ErrKind::Io);
}

// ---------------------------------------------------------------------------

TEST(ZipNames, SafeEntryName) {
  for (const char* good : {"a.txt", "dir/", "dir\\", "a/b/c.dll", "a\\b\\c.dll", "吧台/客户端.exe", "com10/x",
                           ".hidden", "a..b"})
    EXPECT_TRUE(safeEntryName(good)) << good;
  for (const char* bad : {"", "/", "/abs", "\\abs", "../x", "a/../../x", "a\\..\\x", "./x", "a//b", "a/./b",
                          "C:x", "C:/x", "c:\\x", "a/b:c", "CON", "dir/con.txt", "Lpt1", "AUX.tar.gz", "NUL/x",
                          "COM9.log", "name.", "dir./x", "name ", "a\nb", "a\tb/c", "dir//", "\\\\server\\share\\x"})
    EXPECT_FALSE(safeEntryName(bad)) << bad;
}

}  // namespace
}  // namespace base::zip
