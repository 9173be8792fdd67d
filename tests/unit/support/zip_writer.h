// Writes ZIP archives in memory with every field chosen by the test, for the
// tests of the ZIP reader and of what unpacks packages.
#pragma once

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zip.h"

namespace testzip {

using base::zip::kDeflated;
using base::zip::kStored;

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}
inline void set32(std::string& s, std::size_t at, std::uint32_t v) {
  std::string b;
  put32(b, v);
  s.replace(at, 4, b);
}

inline std::string rawDeflate(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::uint32_t crcOf(std::string_view data) {
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

struct Item {
  std::string name;
  std::string data;  // uncompressed
  std::uint16_t method = kDeflated;
  std::uint16_t flags = 0;
  std::uint16_t madeBy = 20;  // host 0 (DOS)
  std::uint32_t external = 0;
  bool zip64 = false;       // sizes and offset in the ZIP64 extra field
  bool descriptor = false;  // zero sizes in the local header, a descriptor after the data
  // Lies told by the central directory.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> compressedSize;
  std::optional<std::string> localName;
  std::optional<std::string> payload;  // the stored bytes, in place of the compressed data
};

struct Layout {
  std::string prefix;    // a stub before the archive
  bool zip64End = false;  // ZIP64 end record and locator
  std::string comment;
};

inline std::string build(const std::vector<Item>& items, const Layout& layout = {}) {
  std::string out = layout.prefix;
  std::string dir;
  for (const Item& it : items) {
    std::string body = it.payload ? *it.payload : it.method == kDeflated ? rawDeflate(it.data) : it.data;
    std::uint32_t crc = it.crc.value_or(crcOf(it.data));
    std::uint64_t size = it.size.value_or(it.data.size());
    std::uint64_t csize = it.compressedSize.value_or(body.size());
    std::uint64_t offset = out.size() - layout.prefix.size();
    std::uint16_t flags = it.flags | (it.descriptor ? 0x0008 : 0);
    const std::string& lname = it.localName ? *it.localName : it.name;

    std::string local;
    put32(local, 0x04034b50);
    put16(local, it.zip64 ? 45 : 20);
    put16(local, flags);
    put16(local, it.method);
    put32(local, 0);  // time, date
    put32(local, it.descriptor ? 0 : crc);
    put32(local, it.descriptor ? 0 : static_cast<std::uint32_t>(csize));
    put32(local, it.descriptor ? 0 : static_cast<std::uint32_t>(size));
    put16(local, static_cast<std::uint32_t>(lname.size()));
    put16(local, 0);
    local += lname;
    out += local + body;
    if (it.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(csize));
      put32(out, static_cast<std::uint32_t>(size));
    }

    std::string extra;
    if (it.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, csize);
      put64(extra, offset);
    }
    put32(dir, 0x02014b50);
    put16(dir, it.madeBy);
    put16(dir, it.zip64 ? 45 : 20);
    put16(dir, flags);
    put16(dir, it.method);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, it.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(csize));
    put32(dir, it.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
    put16(dir, static_cast<std::uint32_t>(it.name.size()));
    put16(dir, static_cast<std::uint32_t>(extra.size()));
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, it.external);
    put32(dir, it.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    dir += it.name + extra;
  }
  std::uint64_t dirAt = out.size() - layout.prefix.size();
  out += dir;
  if (layout.zip64End) {
    std::uint64_t endAt = out.size() - layout.prefix.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, items.size());
    put64(out, items.size());
    put64(out, dir.size());
    put64(out, dirAt);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, endAt);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  std::uint32_t count = layout.zip64End ? 0xFFFF : static_cast<std::uint32_t>(items.size());
  put16(out, count);
  put16(out, count);
  put32(out, layout.zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(dir.size()));
  put32(out, layout.zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(dirAt));
  put16(out, static_cast<std::uint32_t>(layout.comment.size()));
  out += layout.comment;
  return out;
}

}  // namespace testzip
