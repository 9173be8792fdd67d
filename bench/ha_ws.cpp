// WebSocket command round trips with the agent's Home Assistant client: each
// one opens a connection, authenticates, sends "get_config", reads its result
// and closes. Driven by ha_ws.py, which reads this process's memory between
// the steps; never point it at a real server.
//
//   bench_ha_ws BASE TOKEN
//
// Prints "ready", then answers each line on stdin with one line:
//   once    one round trip                      -> "ok" or "error <text>"
//   run N   N round trips, one after the other  -> the microseconds of each, blank-separated
// and ends at the end of its input.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/json.h"
#include "ha/ws.h"

namespace {

const base::json kCommand = {{"type", "get_config"}};

bool roundTrip(const std::string& base, const std::string& token, std::string* error) {
  auto r = ha::wsCommand(base, token, kCommand, false);
  if (!r && error) *error = r.error().message;
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_ha_ws BASE TOKEN\n");
    return 2;
  }
  const std::string base = argv[1], token = argv[2];
  std::puts("ready");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "once") {
      std::string error;
      if (roundTrip(base, token, &error))
        std::puts("ok");
      else
        std::printf("error %s\n", error.c_str());
    } else if (line.rfind("run ", 0) == 0) {
      const long n = std::stol(line.substr(4));
      std::string out;
      for (long i = 0; i < n; ++i) {
        std::string error;
        auto start = std::chrono::steady_clock::now();
        if (!roundTrip(base, token, &error)) {
          std::printf("error %s\n", error.c_str());
          return 1;
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        if (!out.empty()) out += ' ';
        out += std::to_string(us.count());
      }
      std::puts(out.c_str());
    } else {
      std::printf("error unknown request %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
