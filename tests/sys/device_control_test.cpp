#include "sys/machine/device_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/test_support.h"

namespace {

TEST(DeviceControlTest, OnlyADriversDeviceGetsTheRequest) {
  qmo::test::TempRoot root;
  EXPECT_EQ(qmo::sys::device_path("qmoVez"), root.path("/dev/qmoVez"));
  root.write_file("/dev/plain", "not a device");
  std::filesystem::create_directories(root.path("/dev"));
  ASSERT_EQ(symlink("/dev/null", root.path("/dev/nodriver").c_str()), 0);
  const struct {
    const char* name;
    uint32_t expected;
  } cases[] = {
      {"qmoVez", 2},         // no driver installed
      {"plain", 1},          // a regular file is never sent a request
      {"nodriver", 1},       // a device that does not know the request
      {"../etc/passwd", 87}, // names stay inside the device folder
      {"", 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qmo::sys::send_device_control(c.name, 0x82AC810C), c.expected);
  }
}

}  // namespace
