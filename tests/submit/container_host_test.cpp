/*
 * Tests the host interface for spool containers. pbhReadContainer parses a file into a
 * pbh_container of tagged records plus a hash verdict, pbhUnscrambleContainerValue reverses a
 * value's scrambling in place, and pbhFreeContainer releases the result. Containers come from
 * basSubmitFile, or are built by hand as magic followed by records. The host reader's records are
 * compared with those of qmo::submit::container, and missing, damaged and null input must give
 * fixed codes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pelbase/internal/host_interface.h"
#include "pelbase/submit.h"
#include "submit/container.h"
#include "submit_test_support.h"

namespace {

// Lets container_ptr release results through pbhFreeContainer.
struct container_free {
  void operator()(pbh_container* c) const noexcept { pbhFreeContainer(c); }
};
using container_ptr = std::unique_ptr<pbh_container, container_free>;

// Reads a container file through the host interface; the result is null on failure.
container_ptr read(const std::string& path, int32_t* rc) {
  pbh_container* c = reinterpret_cast<pbh_container*>(rc);  // not null: the call must reset it
  *rc = pbhReadContainer(path.c_str(), &c);
  // The unique_ptr takes whatever the call left in c, a container or null.
  return container_ptr(c);
}

// One record as the reader expects it: a 4-byte tag, the length low byte first, then the value.
// record("DATA", "xyz") is "DATA" 03 00 00 00 "xyz", 11 bytes.
std::string record(const char tag[4], const std::string& value) {
  const auto n = static_cast<uint32_t>(value.size());
  return std::string(tag, 4) + std::string({static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                            static_cast<char>(n >> 24)}) +
         value;
}

// The 4 bytes every container starts with.
const std::string kMagic(reinterpret_cast<const char*>(qmo::submit::kMagic), 4);

TEST(ContainerHostTest, ASubmittedSampleReadsBackWithItsContentAndHash) {
  qmo::test::SubmitSandbox sandbox;
  std::string content;
  for (int i = 0; content.size() < 150000; ++i) content += std::to_string(i) + ',';  // three chunks
  PB_SUBMIT_REQUEST request{};
  request.display_name = u"sample.bin";
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = content.size();
  ASSERT_EQ(basSubmitFile(&request, u"host test", PB_SUBMIT_KIND_MANUAL, 0, nullptr, 0, nullptr, nullptr, 0), 0);
  ASSERT_EQ(sandbox.spool_files().size(), 1u);
  const std::string file = sandbox.spool_files()[0];

  int32_t rc = -1;
  const container_ptr c = read(file, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_NE(c, nullptr);
  qmo::submit::container expected;
  ASSERT_EQ(qmo::submit::container::open(file, expected), 0u);
  // The host reader must give the same records, in the same order and with the same bytes, as the
  // library's own container reader.
  ASSERT_EQ(c->record_count, expected.records().size());
  for (uint32_t i = 0; i < c->record_count; ++i) {
    const auto& want = expected.records()[i];
    SCOPED_TRACE(want.tag);
    EXPECT_EQ(std::string(c->records[i].tag), want.tag);
    ASSERT_EQ(c->records[i].length, want.length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->records[i].value), want.length), expected.raw(want));
  }
  // 1 means the stored hash was checked and matches the content.
  EXPECT_EQ(c->hash_matches, 1);

  // DATA is the last record of a submitted container, and its value is stored scrambled.
  const pbh_container_record& data = c->records[c->record_count - 1];
  ASSERT_STREQ(data.tag, "DATA");
  std::string value(reinterpret_cast<const char*>(data.value), data.length);
  ASSERT_NE(value, content) << "scrambled at rest";
  EXPECT_EQ(pbhUnscrambleContainerValue(reinterpret_cast<uint8_t*>(value.data()), data.length), 0);
  EXPECT_EQ(value, content);
}

TEST(ContainerHostTest, HashIsUnknownWithoutHashOrData) {
  qmo::test::TempRoot root;
  const struct {
    const char* name;
    std::string bytes;
    uint32_t records;
  } cases[] = {
      {"magic only", kMagic, 0},
      {"no hash", kMagic + record("NOTE", "abc") + record("DATA", "xyz"), 2},
      {"no data", kMagic + record("HASH", std::string(32, '\0')), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write_file("/c.suspic", c.bytes);
    int32_t rc = -1;
    const container_ptr read_back = read(root.path("/c.suspic"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_back->record_count, c.records);
    // Without either a HASH record or a DATA record the hash cannot be checked, and the verdict is
    // -1 rather than 0.
    EXPECT_EQ(read_back->hash_matches, -1);
  }
}

TEST(ContainerHostTest, UnreadableAndDamagedFilesGiveTheirCodes) {
  qmo::test::TempRoot root;
  root.write_file("/no-magic", "abcd" + record("DATA", "x"));
  // The tag and only one of the four length bytes.
  root.write_file("/header-cut", kMagic + "DATA\x01");
  // The 11-byte record cut to 10: the header is whole, the value one byte short.
  root.write_file("/value-cut", kMagic + record("DATA", "xyz").substr(0, 10));
  std::filesystem::create_directories(root.path("/folder"));
  const struct {
    const char* path;
    int32_t rc;
  } cases[] = {
      {"/missing", 2}, {"/folder", 5}, {"/no-magic", 1392}, {"/header-cut", 1392}, {"/value-cut", 1392},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int32_t rc = -1;
    const container_ptr read_back = read(root.path(c.path), &rc);
    // Each failure gives its listed code and no container.
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(read_back, nullptr);
  }
  pbh_container* c = nullptr;
  EXPECT_EQ(pbhReadContainer(nullptr, &c), 87);
  EXPECT_EQ(pbhReadContainer("/x", nullptr), 87);
  EXPECT_EQ(pbhUnscrambleContainerValue(nullptr, 1), 87);
  // A null value with length 0 has nothing to unscramble and succeeds.
  EXPECT_EQ(pbhUnscrambleContainerValue(nullptr, 0), 0);
  pbhFreeContainer(nullptr);
}

}  // namespace
