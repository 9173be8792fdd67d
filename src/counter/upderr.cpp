#include "counter/upderr.h"

#include <mutex>
#include <shared_mutex>

namespace counter {

namespace {
std::shared_mutex gMu;
std::string gText;
}  // namespace

std::string updErr() {
  std::shared_lock lk(gMu);
  return gText;
}

void setUpdErr(std::string_view text) {
  std::unique_lock lk(gMu);
  gText = text;
}

}  // namespace counter
