// The relay's manifest sync: every 15 minutes the cloud's manifest is read;
// a newer agent is obtained and swapped in, and a new client installer is
// cached for the LAN.
#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "app/module.h"
#include "counter/relay.h"
#include "platform/http_client.h"
#include "update/state.h"

namespace counter {

struct ManifestSync {
  platform::HttpClient& http;
  std::string base;  // the cloud base URL
  Relay& relay;
  app::UpdateError& updErr;
  update::BlockStore& blocks;
  std::filesystem::path pkgDir;           // the package cache folder
  std::filesystem::path clientCacheFile;  // client-cache.exe
  std::string flavour;                    // our entry's name
  std::string version;                    // the running version
  // The running program (links resolved).
  std::function<std::filesystem::path()> programPath;
  // Swaps the package in; returns only when that failed (and was recorded).
  std::function<void(const std::filesystem::path& program, const std::string& package, const std::string& version)>
      upgrade;
  std::stop_token stop;
};

void syncFromServer(const ManifestSync& s);

}  // namespace counter
