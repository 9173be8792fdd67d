#include "counter/bridges.h"

#include <mutex>

namespace counter {

namespace {

// Deliberately empty: see currentBridges().
class NoBridges final : public Bridges {
 public:
  void mideaSetScanNets(const std::string&) override {}
  void mideaApply(const std::string&) override {}
  void haApply(bool) override {}
};

std::mutex gMu;
std::shared_ptr<Bridges> gBridges = std::make_shared<NoBridges>();

}  // namespace

std::shared_ptr<Bridges> currentBridges() {
  std::lock_guard lk(gMu);
  return gBridges;
}

void installBridges(std::shared_ptr<Bridges> bridges) {
  std::lock_guard lk(gMu);
  gBridges = bridges ? std::move(bridges) : std::make_shared<NoBridges>();
}

}  // namespace counter
