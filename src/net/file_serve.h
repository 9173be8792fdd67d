// Serving files over the LAN server: conditional requests, byte ranges
// (single and multipart), Last-Modified and content types, with the reads
// done on the server's file-reading threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "net/http_server.h"
#include "platform/file_read.h"

namespace net {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), to the second below.
std::string httpDate(base::WallTime t);
// An HTTP date in the IMF-fixdate form or one of the two obsolete forms
// ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"); nullopt
// for anything else.
std::optional<base::WallTime> parseHttpDate(std::string_view text);

// The content type for a file by the extension of its last path element
// ("a/b.JPG" -> "image/jpeg"); "application/octet-stream" for any other.
std::string_view contentTypeFor(std::string_view pathOrName);

// Inclusive byte positions.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum class Outcome {
    Whole,          // serve the whole file (no usable Range, another unit, an abusive set)
    Partial,        // serve `ranges`
    Unsatisfiable,  // 416: malformed, or no range inside the file
  };
  Outcome outcome = Outcome::Whole;
  std::vector<ByteRange> ranges;  // Partial: clamped to the file, in the order asked
};

// Interprets a Range header value for a representation of `size` bytes.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// A file opened for serving, with the size and time to serve it under.
struct ServedFile {
  std::shared_ptr<const platform::ReadOnlyFile> file;
  std::uint64_t size = 0;
  base::WallTime modified{};
};

// Opens `path`: kind NotFound when it does not exist or is a folder (or not a
// regular file); otherwise kind Io with the system's error text as message.
base::Result<ServedFile> openForServing(const std::filesystem::path& path);

// Called exactly once when a transfer ends, finished or not (the client went
// away, the write stalled, the server stopped), and for replies that carry
// no file body (304, 412, 416, HEAD) once the reply is settled. It may run on
// any thread and must not throw.
using TransferEnd = std::function<void()>;

// Fills `resp` for a GET or HEAD of `file`: the preconditions (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since), then Range with
// If-Range. No entity tag is sent, so only "*" matches one. Last-Modified
// and every date comparison are to the second.
void serveFile(const ServerRequest& req, ServerResponse& resp, ServedFile file, std::string contentType,
               TransferEnd onEnd = {});

}  // namespace net
