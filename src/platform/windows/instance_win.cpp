// Windows backend: single instance and window activation. (Placeholder.)
#include "platform/instance.h"

namespace platform {

Singleton singletonAcquire(std::string_view) { return Singleton::Failed; }
void singletonRelease() {}
bool activateWindow(std::string_view) { return false; }
std::unique_ptr<ActivationServer> serveActivation(std::string_view, std::function<void()>) { return nullptr; }

}  // namespace platform
