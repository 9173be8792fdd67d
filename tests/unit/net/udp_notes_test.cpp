#include <gtest/gtest.h>

#include "net/udp_responder.h"

namespace net {
namespace {

using namespace std::chrono_literals;

TEST(UdpErrorNotes, ALastingErrorIsSaidAtOnceThenOnceAMinuteWithItsCount) {
  UdpErrorNotes notes;
  base::SteadyTime t0{};
  t0 += 1000h;
  EXPECT_EQ(notes.note("reset", t0), "reset");
  // The receive loop retries every 50 ms: a minute of that says nothing more.
  for (int i = 1; i < 1200; ++i) EXPECT_EQ(notes.note("reset", t0 + i * 50ms), std::nullopt) << i;
  EXPECT_EQ(notes.note("reset", t0 + 60s), "reset（共 1201 次）");
  EXPECT_EQ(notes.note("reset", t0 + 61s), std::nullopt);
}

}  // namespace
}  // namespace net
