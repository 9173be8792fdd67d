// Runs a fuzz target without libFuzzer: every file named on the command line
// (corpus seeds), then a fixed number of inputs mutated from them with a fixed
// seed. Built with the ordinary compiler for the unit-test presets, so the
// targets keep compiling and the parsers meet junk under the sanitizers in CI.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> op(0, 4), byte(0, 255);
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    std::size_t at = s.empty() ? 0 : rng() % s.size();
    switch (op(rng)) {
      case 0: if (!s.empty()) s[at] = static_cast<char>(byte(rng)); break;                    // flip a byte
      case 1: s.insert(s.begin() + static_cast<long>(at), static_cast<char>(byte(rng))); break;  // insert
      case 2: if (!s.empty()) s.erase(at, 1 + rng() % 8); break;                               // delete
      case 3: s.resize(at); break;                                                              // truncate
      case 4: if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 16)); break;  // duplicate
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  seeds.emplace_back();  // the empty input
  for (const auto& s : seeds) run(s);

  const char* n = std::getenv("HV_FUZZ_REPLAY_ROUNDS");
  long rounds = n ? std::strtol(n, nullptr, 10) : 20000;
  std::mt19937 rng(20261215);
  for (long r = 0; r < rounds; ++r) {
    std::string input = seeds[static_cast<std::size_t>(r) % seeds.size()];
    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) input = mutate(std::move(input), rng);
    run(input);
  }
  std::printf("%zu seeds, %ld mutated inputs: no fault\n", seeds.size(), rounds);
  return 0;
}
