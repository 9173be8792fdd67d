// Message digests. The backend is the platform's crypto library (libcrypto on
// Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Incremental SHA-256.
class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, kSize>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything added so far; the object starts over afterwards.
  Digest finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

}  // namespace platform
