// The online configuration: what the cloud wants this bar PC to do, fetched
// once a minute with the cafe code.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace counter {

inline constexpr const char* kNoCafeCode = "还不知道本店接入码";

struct OnlineCfg {
  bool ok = false;            // accepted, not acted on
  std::string mode;           // "ping" enables the periodic counting scan
  std::string from;           // range of the counting and name scans
  std::string to;
  std::string prefix;         // accepted, not acted on
  std::int64_t every = 0;     // seconds between counting scans
  bool test = false;          // one extra scan per fetch that carries it
  std::string eco;            // for the air-conditioner bridge
  std::string mscan;          // its discovery networks
  std::string namescan;       // name-scan request token
  bool ha = false;            // home-automation bridge on/off
  bool fallback = false;      // list scan / restricted range scan
  std::vector<std::string> ips;

  bool operator==(const OnlineCfg&) const = default;
};

// Decodes the first JSON value of a reply body into a zeroed configuration.
// Members that are missing or of another type keep their zero value; unknown
// members are ignored. A body whose first value is not an object fails.
base::Result<OnlineCfg> decodeOnlineCfg(std::string_view body);

// "/c/config?code=…[&lan=…][&uerr=…]": `lan` joined with "," and escaped as a
// whole; each parameter left out when empty.
std::string configPath(std::string_view code, const std::vector<std::string>& lan, std::string_view uerr);

// One configuration request, keyed by machineCode(); fails with kNoCafeCode,
// without any traffic, while there is no cafe code. The HTTP status is not
// examined: any body that decodes is a configuration.
base::Result<OnlineCfg> fetchOnlineCfg(std::stop_token stop = {});

}  // namespace counter
