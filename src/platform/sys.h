// The operating-system seam: process-wide basics, environment, paths, files.
// Each backend (linux/, windows/) implements every function declared here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

namespace fs = std::filesystem;
using base::Result;
using base::Status;

// The names the backend gives its own files, folders and channels. They
// belong to the product, so the caller passes them in once, at start.
struct Names {
  std::string appDir;         // per-user folder of sockets and locks ("HalvardCounter")
  std::string program;        // the program's file name stem; modules beside it start with it
  std::string autostartFile;  // stem of the autostart entry file (Linux)
};

// Windows: libraries loaded by name come from the system folder only, never
// from the program's folder or the working folder (where anyone may have
// dropped a DLL of that name). Called first in main. Linux: nothing.
void restrictLibrarySearch();

// Process set-up: ignores SIGPIPE (Linux), starts sockets (Windows), and routes
// SIGINT/SIGTERM (console and session-end events on Windows) to the handler
// installed with onTerminate.
void init(const Names& names);
const Names& names();

// The command line's arguments after the program name, as UTF-8 (Windows
// reads the wide command line; argv there is in the ANSI code page).
std::vector<std::string> arguments(int argc, char** argv);

// Called (from a signal-watching thread, never from a signal handler) when
// the process is asked to end. A later call replaces the handler; once this
// returns, the handler it replaced is not running and will not run again.
void onTerminate(std::function<void()> handler);

long processId();

std::optional<std::string> env(std::string_view name);  // nullopt when unset
std::vector<std::string> environment();                 // "NAME=value", UTF-8

// The running executable as the system reports it, and with links resolved.
// Empty when it cannot be determined.
fs::path exePath();
fs::path exePathResolved();

enum class Known { UserConfig, UserCache, Temp, Runtime };
// UserConfig: roaming application data / $XDG_CONFIG_HOME or ~/.config.
// Runtime: a private per-user folder for sockets and locks. Empty when unknown.
fs::path knownDir(Known which);

// Whether a program file may be replaced (renamed over) while it runs. Linux:
// yes, the running image keeps its inode. Windows: no, a running program can
// only be renamed away.
bool canReplaceRunningProgram();

// Renames `from` over `to`, replacing it atomically.
Status replaceFile(const fs::path& from, const fs::path& to);
// Renames `from` to `to` only when `to` does not exist, in one step: false
// when it did (nothing moved).
base::Result<bool> renameNoReplace(const fs::path& from, const fs::path& to);

class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual Status write(std::string_view data) = 0;
  // Flushes the data to stable storage and closes the file.
  virtual Status syncAndClose() = 0;
  virtual void close() = 0;
};
// Creates (or truncates) a file for writing with the given permission bits.
// The handle is never inherited by child processes.
Result<std::unique_ptr<WriteFile>> openForWrite(const fs::path& p, fs::perms perms);
// As openForWrite, but only as a new file: fails when anything has the name
// already, a file or a link (a link is never followed).
Result<std::unique_ptr<WriteFile>> createForWrite(const fs::path& p, fs::perms perms);

class ReadFile {
 public:
  virtual ~ReadFile() = default;
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;  // 0 at end of file
};
Result<std::unique_ptr<ReadFile>> openForRead(const fs::path& p);

// Flushes every file written below `dir` to stable storage: one call after
// many files were written and closed, instead of a flush per file. Linux:
// the whole file system that holds `dir` (syncfs); Windows: each file.
Status syncTree(const fs::path& dir);

// Opens `p` for writing, creating it when missing but never truncating it,
// then closes it and deletes it: can a file be written there? On failure the
// message is the system's own error text.
Status probeWritable(const fs::path& p, fs::perms perms);

// Appends `data` to the file in one write, creating it with `perms`.
Status appendToFile(const fs::path& p, std::string_view data, fs::perms perms);

// Removes `p` and, when it is a real folder, everything below it, going on
// past what cannot be removed. A link (symbolic link, junction) is removed
// itself: nothing it points at is ever touched.
void removeTree(const fs::path& p);

// Creates an empty file or truncates an existing one (permission bits for a
// new file).
Status touchFile(const fs::path& p, fs::perms perms);

// Takes every right of other users from a folder of ours. Linux: a real
// folder (not a link) that belongs to this user loses its group and other
// permission bits; anything else is left alone and is an error. Windows:
// nothing to do (the per-user folders carry the user's access list).
Status makePrivate(const fs::path& dir);

// Whether two absolute paths name the same file as the system compares names:
// Linux, exactly, after resolving links; Windows, cleaned and ignoring case.
bool samePath(const fs::path& a, const fs::path& b);

void randomBytes(std::span<std::uint8_t> out);

// The identity the system gives this machine, trimmed: Windows's MachineGuid
// (local machine, 64-bit registry view); Linux's /etc/machine-id. nullopt when
// it cannot be read or is blank.
std::optional<std::string> machineGuid();

// The two texts are equal ignoring letter case as the system folds it for
// file names and registry values (Windows: every script; Linux: ASCII).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform
