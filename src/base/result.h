// Error values. Every operation that can fail returns Result<T>; nothing is
// thrown across a module boundary. Error texts are shown to users and to the
// cloud as they stand, so they are kept exactly as written by the caller.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

enum class ErrKind {
  Generic,
  Io,           // local file or device
  Transport,    // network: connect, DNS, TLS, reset
  Refused,      // connection refused (told apart by error code)
  Timeout,
  Cancelled,    // the process is stopping
  TooLarge,     // a cap was hit
  Status,       // a peer answered with an unwanted HTTP status
  Decode,       // malformed input
  NotFound,
  Unavailable,  // the facility does not exist on this platform or machine
};

struct Error {
  std::string message;
  ErrKind kind = ErrKind::Generic;
  int status = 0;  // HTTP status where kind == Status
  int sys = 0;     // errno / GetLastError where it helps

  Error() = default;
  Error(std::string msg, ErrKind k = ErrKind::Generic, int st = 0, int sy = 0)
      : message(std::move(msg)), kind(k), status(st), sys(sy) {}
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg, ErrKind kind = ErrKind::Generic, int status = 0, int sys = 0) {
  return std::unexpected<Error>(Error(std::move(msg), kind, status, sys));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace base
