// Unpacks one client release package the way the cloud desktop does (staging
// folder, manifest with every file's digest, swap into place). Driven by
// release_unpack.py beside unzip.
//
//   bench_release_unpack PACKAGE DIR
#include <cstdio>

#include "desk/release.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_release_unpack PACKAGE DIR\n");
    return 2;
  }
  auto m = desk::extractRelease(argv[1], argv[2], "bench");
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message.c_str());
    return 1;
  }
  std::printf("%zu files\n", m->files.size());
  return 0;
}
