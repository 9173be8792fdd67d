// The unit tests' entry: the platform backend gets the product's names, as
// the agent's own main() gives them.
#include <gtest/gtest.h>

#include "app/identity.h"
#include "platform/sys.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  platform::init(app::platformNames());
  return RUN_ALL_TESTS();
}
