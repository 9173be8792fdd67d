#include "counter/nbstat.h"

#include <optional>

#include <gtest/gtest.h>

#include "printers.h"

namespace counter {
namespace {

struct Entry {
  std::string name;
  std::uint8_t suffix = 0x00;
  bool group = false;
};

// A node-status reply: 56 header bytes, the count, the entries, the adapter
// address and the statistics block a real host sends after it.
std::vector<std::uint8_t> reply(const std::vector<Entry>& entries, std::optional<std::vector<std::uint8_t>> mac,
                                int announced = -1) {
  std::vector<std::uint8_t> r(56, 0);
  r[0] = 0x81;
  r[1] = 0x82;
  r.push_back(static_cast<std::uint8_t>(announced < 0 ? entries.size() : announced));
  for (const auto& e : entries) {
    std::string n = e.name;
    n.resize(15, ' ');
    r.insert(r.end(), n.begin(), n.end());
    r.push_back(e.suffix);
    r.push_back(e.group ? 0x84 : 0x04);
    r.push_back(0x00);
  }
  if (mac) {
    r.insert(r.end(), mac->begin(), mac->end());
    r.resize(r.size() + 40, 0);
  }
  return r;
}

const std::vector<std::uint8_t> kMac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

TEST(Nbstat, QueryIsTheWildcardNodeStatusRequest) {
  auto q = nbstatQuery();
  std::vector<std::uint8_t> want{0x81, 0x82, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 32, 'C', 'K'};
  want.insert(want.end(), 30, 'A');
  want.insert(want.end(), {0, 0, 0x21, 0, 1});
  EXPECT_EQ(std::vector<std::uint8_t>(q.begin(), q.end()), want);
}

TEST(Nbstat, RepliesFromHonestAndHostileHosts) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    NbStat want;
  };
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  const std::vector<Entry> pc{{"PC-01"}, {"WORKGROUP", 0x00, true}, {"PC-01", 0x20}};
  std::vector<Case> cases{
      {"computer, workgroup, server entry", reply(pc, kMac), {"PC-01", "WORKGROUP", "00-1A-2B-3C-4D-5E"}},
      {"0x20 first, then the 0x00 names",
       reply({{"FILESRV", 0x20}, {"GRP", 0x1E, true}, {"PC-02"}, {"PC-X"}, {"WG1", 0, true}, {"WG2", 0, true}}, kMac),
       {"PC-02", "WG1", "00-1A-2B-3C-4D-5E"}},
      {"all-zero adapter address", reply(pc, std::vector<std::uint8_t>(6, 0)), {"PC-01", "WORKGROUP", ""}},
      {"names padded with blanks and zero bytes",
       reply({{std::string("MY PC\0\0", 7)}, {std::string("WG \0", 4), 0, true}}, kMac),
       {"MY PC", "WG", "00-1A-2B-3C-4D-5E"}},
      {"no names, adapter address only", reply({}, kMac), {"", "", "00-1A-2B-3C-4D-5E"}},
      {"table cut after two of three entries", cut(reply(pc, kMac), 57 + 2 * 18 + 4), {"PC-01", "WORKGROUP", ""}},
      {"count larger than the table", reply({{"PC-03"}}, kMac, 255), {"PC-03", "", ""}},
      {"entry cut in the middle", cut(reply({{"PC-04"}}, kMac), 57 + 10), {"", "", ""}},
      {"adapter address cut short", cut(reply({{"PC-05"}}, kMac), 57 + 18 + 5), {"PC-05", "", ""}},
      {"header only", cut(reply(pc, kMac), 56), {"", "", ""}},
      {"count without a table", cut(reply(pc, kMac), 57), {"", "", ""}},
      {"empty", {}, {"", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNbstat(c.bytes), c.want) << c.what;
}

}  // namespace
}  // namespace counter
