#include "support.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "platform/digest.h"

namespace updatetest {

namespace {

std::string rawDeflate(std::string_view in) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string digest(std::string_view data) {
  platform::Sha256 h;
  h.update(data);
  auto d = h.finish();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace


std::string program(const char* text) {
  std::string out;
  while (out.size() < 4000) out += text;
  return out;
}

std::string simplePatch(std::string_view old, std::string_view neu) {
  std::string control;
  if (!neu.empty()) {
    put64(control, 0);
    put64(control, neu.size());
    put64(control, 0);
  }
  std::string c = rawDeflate(control), d = rawDeflate(""), e = rawDeflate(neu);
  std::string out = "ORD1" + digest(old) + digest(neu);
  put64(out, old.size());
  put64(out, neu.size());
  put64(out, c.size());
  put64(out, d.size());
  return out + c + d + e;
}

}  // namespace updatetest
