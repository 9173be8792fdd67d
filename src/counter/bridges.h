// What the counting loop switches on every successful configuration fetch:
// the air-conditioner bridge and the home-automation bridge. The modules that
// own those bridges install their implementation here when they start.
#pragma once

#include <memory>
#include <string>

namespace counter {

class Bridges {
 public:
  virtual ~Bridges() = default;
  // The air-conditioner bridge's discovery networks (`mscan`, unchanged).
  virtual void mideaSetScanNets(const std::string& nets) = 0;
  // "midea" keeps the air-conditioner executor running; anything else stops it.
  virtual void mideaApply(const std::string& eco) = 0;
  // Home-automation bridge on or off.
  virtual void haApply(bool on) = 0;
};

// The installed bridges. Until a module installs its own, this is a bridge
// that does nothing at all: neither executor nor home-automation support
// exists in this build yet, so there is nothing to switch.
std::shared_ptr<Bridges> currentBridges();
void installBridges(std::shared_ptr<Bridges> bridges);

}  // namespace counter
