#include "platform/http_client.h"

#include "base/strings.h"

namespace platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (base::iequalsAscii(h.name, name)) return h.value;
  return std::nullopt;
}

}  // namespace platform
