#include <string>
#include <vector>

#include "app/identity.h"
#include "platform/sys.h"
#include "shell/entry.h"

int main(int argc, char** argv) {
  platform::init(app::platformNames());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return shell::agentMain(args);
}
