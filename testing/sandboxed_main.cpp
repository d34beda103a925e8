// Test entry for binaries that start children and kill process groups: they run only inside
// testing/sandbox, where a wrong pid cannot reach anything else.
#include <gtest/gtest.h>

#include <cstdio>

#include "testing/test_support.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests) && !test_support::inSandbox()) {
    std::fprintf(stderr, "%s: run me through testing/sandbox (a pid namespace of my own)\n",
                 argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
