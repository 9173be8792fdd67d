#include "shell/modules.h"

#include "counter/beats.h"
#include "counter/counting.h"
#include "counter/heartbeat.h"
#include "counter/relay.h"
#include "desk/desk.h"
#include "midea/module.h"

namespace shell {

std::vector<std::unique_ptr<app::Module>> trayModules() {
  // The relay fills the seat table, the batch loop empties it.
  auto seats = std::make_shared<counter::BeatTable>();
  std::vector<std::unique_ptr<app::Module>> m;
  m.push_back(std::make_unique<counter::RelayModule>(seats));  // LAN relay, client cache, self-update check
  m.push_back(std::make_unique<counter::BatchModule>(seats));  // heartbeat batch
  m.push_back(std::make_unique<counter::CountingModule>());    // online configuration, scans, name scans
  m.push_back(std::make_unique<desk::DeskModule>());           // cloud desktop: login, configuration, LAN service
  m.push_back(std::make_unique<midea::MideaModule>());         // air-conditioner bridge and its executor
  // Then, as it arrives: home automation.
  return m;
}

}  // namespace shell
