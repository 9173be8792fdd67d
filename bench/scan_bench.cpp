// One counting range scan, measured: wall time, CPU time and the most threads
// the process had while it ran. Prints one JSON line. Driven by scan_lab.py on
// a namespace lab; never point it at a real network.
//
//   bench_scan FROM TO [--restrict]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "counter/scan.h"
#include "net/runtime.h"

namespace {

int threadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_scan FROM TO [--restrict]\n");
    return 2;
  }
  bool restrict = argc > 3 && std::string(argv[3]) == "--restrict";
  // The shared runtime runs before measuring, as it does in the agent.
  net::Runtime rt(2);

  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  // The sampler is not part of what is measured: one thread less.
  std::thread sampler([&] {
    while (!done) {
      int n = threadsNow() - 1;
      int seen = peak.load();
      while (n > seen && !peak.compare_exchange_weak(seen, n)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto result = counter::scanRangeOpt(rt.context(), argv[1], argv[2], restrict);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  done = true;
  sampler.join();

  std::vector<std::string> alive;
  for (const auto& h : result.alive) alive.push_back(h.ip + "/" + h.via);
  std::sort(alive.begin(), alive.end());
  base::ordered_json out;
  out["wall_s"] = wall;
  out["cpu_s"] = cpu;
  out["peak_threads"] = peak.load();
  out["runtime_threads"] = rt.threads();
  out["total"] = result.total;
  out["icmp"] = result.icmp;
  out["tcp"] = result.tcp;
  out["alive"] = alive;
  std::printf("%s\n", base::dumpJson(out).c_str());
  return 0;
}
