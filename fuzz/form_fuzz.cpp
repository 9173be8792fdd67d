// Form parsing: the first byte picks the content type, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  static constexpr std::string_view kTypes[] = {
      "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=b",
      "multipart/form-data; boundary=\"--x y\"",
      "multipart/form-data",
  };
  auto ctype = kTypes[data[0] % std::size(kTypes)];
  auto form = net::parseBodyForm("POST", ctype, body, {.maxFields = 64, .maxPartHeaderBytes = 512});
  if (form) {
    // Every field came from the body: no value can be longer than it.
    for (const auto& f : form->fields)
      if (f.value.size() > body.size() || f.name.size() > body.size()) __builtin_trap();
  }
  net::HeaderParams p;
  (void)net::parseHeaderParams(body, p);
  return 0;
}
