#include <string>
#include <vector>

#include "app/identity.h"
#include "platform/sys.h"
#include "shell/entry.h"

int main(int argc, char** argv) {
  platform::restrictLibrarySearch();
  platform::init(app::platformNames());
  return shell::agentMain(platform::arguments(argc, argv));
}
