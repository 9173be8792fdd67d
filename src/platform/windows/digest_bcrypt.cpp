// Windows backend: digests. (Placeholder.)
#include <stdexcept>

#include "platform/digest.h"

namespace platform {

struct Sha256::Impl {};
Sha256::Sha256() { throw std::runtime_error("Windows 后端尚未实现"); }
Sha256::~Sha256() = default;
void Sha256::update(std::string_view) {}
Sha256::Digest Sha256::finish() { return {}; }

}  // namespace platform
