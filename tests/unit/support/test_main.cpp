// The unit tests' entry: the platform backend gets the product's names, as
// the agent's own main() gives them.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

#include "app/identity.h"
#include "platform/sys.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Plain "\n" line ends: CTest reads the test list from this output.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  platform::init(app::platformNames());
  return RUN_ALL_TESTS();
}
