#include "platform/digest.h"

#include "base/strings.h"

namespace platform {

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return base::hexLower(h.finish());
}

}  // namespace platform
