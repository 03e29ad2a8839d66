// Test entry point. "<test binary> --child NAME ARGS..." runs the child entry NAME registered with
// QMO_TEST_CHILD instead of the tests, so cross-process tests re-run their own binary as the child.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) return qmo::test::run_child_entry(argv[2], argc - 3, argv + 3);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
