// The parts of ReadOnlyFile that do not depend on the system; opening,
// reading and closing live in the backends.
#include "platform/file_read.h"

#include <utility>

namespace platform {

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept
    : handle_(std::exchange(o.handle_, kInvalid)), size_(o.size_), modified_(o.modified_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, kInvalid);
    size_ = o.size_;
    modified_ = o.modified_;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  close();
}

}  // namespace platform
