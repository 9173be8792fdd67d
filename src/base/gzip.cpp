#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace base {

namespace {

// zlib counts in uInt; larger inputs go in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;
constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper

}  // namespace

std::optional<std::string> gzip(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, kGzipWindow, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(std::min(data.size(), kPiece))) + 64);
  std::size_t in = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    std::size_t take = std::min(data.size() - in, kPiece);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in));
    z.avail_in = static_cast<uInt>(take);
    bool last = in + take == data.size();
    do {
      std::size_t used = z.total_out;
      if (out.size() - used < 64 * 1024) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 64 * 1024));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(std::min(out.size() - used, kPiece));
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return std::nullopt;
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    in += take;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::optional<std::string> gunzip(std::string_view data, std::uint64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  std::size_t in = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (in == data.size()) break;
      std::size_t take = std::min(data.size() - in, kPiece);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in));
      z.avail_in = static_cast<uInt>(take);
      in += take;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    std::size_t got = sizeof buf - z.avail_out;
    if (out.size() + got > limit) {
      rc = Z_BUF_ERROR;
      break;
    }
    out.append(buf, got);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0 && in == data.size();
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace base
