// A Chromium-family browser started for the console window and driven over
// the DevTools protocol on a pair of pipes that only it and we hold (never a
// debugging port: any local program could drive the page through one).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace platform {

namespace fs = std::filesystem;

struct BrowserProgram {
  fs::path path;
  std::string name;  // for messages: "Microsoft Edge", "Google Chrome", "Chromium"
};

// The browser this system uses for the console window, best first: on
// Windows Microsoft Edge, else Google Chrome (the App Paths registration of
// the user, then of the machine, then the usual install folders); on Linux
// Chromium. nullopt when none is installed.
std::optional<BrowserProgram> findBrowser();

// One end of a pipe to the browser. Reads and writes block.
class PipeEnd {
 public:
  virtual ~PipeEnd() = default;
  // Up to buf.size() bytes; 0 at the end of the stream (also after cancel()).
  virtual base::Result<std::size_t> read(std::span<char> buf) = 0;
  virtual base::Status writeAll(std::string_view data) = 0;
  // Makes a read that blocks now or later return 0; callable from any thread.
  virtual void cancel() = 0;
  // Closes the end (the other side sees the end of the stream).
  virtual void close() = 0;
};

struct BrowserProcess {
  Child child;
  std::unique_ptr<PipeEnd> toBrowser;    // the browser reads what we write here
  std::unique_ptr<PipeEnd> fromBrowser;  // and writes here what we read
};

// Starts `program` with `args` and the DevTools pipe: on Linux the browser
// reads fd 3 and writes fd 4; on Windows it gets two inheritable pipe handles,
// named by --remote-debugging-io-pipes=<read>,<write> (current builds) and
// as CRT descriptors 3 and 4 in STARTUPINFO.lpReserved2 (older builds). The
// caller passes --remote-debugging-pipe itself. Nothing else of ours is
// inherited; no console window on Windows.
base::Result<BrowserProcess> launchBrowser(const fs::path& program, const std::vector<std::string>& args);

}  // namespace platform
