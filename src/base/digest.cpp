#include "base/digest.h"

#include "base/strings.h"

namespace base {

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return hexLower(h.finish());
}

}  // namespace base
