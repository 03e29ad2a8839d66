/*
 * Drives basSubmitFile end to end inside a SubmitSandbox, then reads the .suspic container it
 * leaves in the spool with qmo::submit::container to check which records are written, in what
 * order and with what values. The cases cover samples from memory and from files, caller
 * properties, and block boundaries of the container writer. They also cover cleanup of leftovers,
 * size and spool limits, refusal codes that appear only with PB_SUBMIT_REPORT_REFUSALS, file
 * attachments, facts from a task module and an engine, and submissions from threads and processes
 * at once. The fixture forgets the cached installation number so filters see the GUID each test
 * sets.
 */
#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/product.h"
#include "base/settings_access.h"
#include "base/text.h"
#include "pelbase/submit.h"
#include "qmoEngLdr/qmoEngLdr.h"
#include "submit/container.h"
#include "submit/filters.h"
#include "submit_test_support.h"

namespace fs = std::filesystem;
using qmo::submit::container;

namespace {

// Copies at most 7 units of the tag; the rest of p stays zero.
PB_SUBMIT_PROPERTY prop(const char16_t* tag, const char16_t* value) {
  PB_SUBMIT_PROPERTY p{};
  for (size_t i = 0; i < 7 && tag[i]; ++i) p.tag[i] = tag[i];
  p.value = value;
  return p;
}

// UTF-16LE with a 2-byte terminator, the form text values take in a container: u"hi" gives 68 00
// 69 00 00 00.
std::string wide_bytes(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return out + std::string(2, '\0');
}

class SubmitFileTest : public ::testing::Test {
 protected:
  void SetUp() override { qmo::submit::forget_installation_number_for_testing(); }

  // The one container in the spool.
  container only_container() {
    const auto files = sandbox_.spool_files();
    EXPECT_EQ(files.size(), 1u);
    container c;
    if (files.size() == 1) {
      EXPECT_EQ(container::open(files[0], c), 0u);
      EXPECT_EQ(fs::path(files[0]).extension(), ".suspic");
    }
    return c;
  }
  std::vector<std::string> tags(const container& c) {
    std::vector<std::string> t;
    for (const auto& r : c.records()) t.push_back(r.tag);
    return t;
  }

  qmo::test::SubmitSandbox sandbox_;
};

TEST_F(SubmitFileTest, MemorySampleWithPropertiesReadsBackInOrder) {
  sandbox_.set_install_guid(u"12345678-1234-4234-8234-123456789abc");
  const std::string content = "sample content \x01\x02\x03";
  PB_SUBMIT_REQUEST request{};
  request.display_name = u"eicar.com";
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = content.size();
  // Units 0x0201 and 0x0403 lie in memory as the bytes 01 02 03 04.
  const char16_t bytes_value[] = u"\x0201\x0403";
  const PB_SUBMIT_PROPERTY props[] = {prop(u"NOTE", u"hello"), prop(u"SKIP", nullptr), prop(u"EMPT", u""),
                                      prop(u"LONGER", u"x"), prop(u"BYTE", bytes_value)};
  // A length of 0 keeps a text value to its terminator; BYTE's 3 takes 3 raw bytes, 01 02 03.
  const uint32_t lengths[] = {0, 0, 0, 0, 3};
  ASSERT_EQ(basSubmitFile(&request, u"sample", PB_SUBMIT_KIND_MANUAL, 0x100000 | PB_SUBMIT_REPORT_REFUSALS, nullptr, 5,
                          props, lengths, 0),
            0);
  container c = only_container();
  // The fixed records come first, then the caller's properties in order (SKIP, with a null value,
  // left out, LONGER cut to LONG), then DATA.
  const std::vector<std::string> expected = {"NAME", "HTYP", "HASH", "SIZE", "TYPE", "GUID", "MIDX", "PROG", "O/S ",
                                             "UNID", "DATE", "FLAG", "STYP", "NOTE", "EMPT", "LONG", "BYTE", "DATA"};
  auto actual = tags(c);
  // "MIDX" needs a machine identifier; the sandbox may have none.
  if (!c.find("MIDX")) actual.insert(actual.begin() + 6, "MIDX");
  EXPECT_EQ(actual, expected);

  EXPECT_EQ(container::wide_text(c.raw(*c.find("NAME"))), u"eicar.com");
  EXPECT_EQ(c.raw(*c.find("HTYP")), "SHA256");
  // The recorded hash matches the content read back.
  EXPECT_EQ(c.hash_matches(), true);
  EXPECT_EQ(container::u32(c.raw(*c.find("SIZE"))), content.size());
  EXPECT_EQ(c.raw(*c.find("TYPE")), wide_bytes(u"sample"));
  EXPECT_EQ(c.raw(*c.find("GUID")), "12345678-1234-4234-8234-123456789abc");
  EXPECT_EQ(container::u32(c.raw(*c.find("FLAG"))), 0x100000u | PB_SUBMIT_REPORT_REFUSALS);
  EXPECT_EQ(container::u32(c.raw(*c.find("STYP"))), PB_SUBMIT_KIND_MANUAL);
  EXPECT_EQ(c.raw(*c.find("NOTE")), wide_bytes(u"hello"));
  EXPECT_EQ(c.find("EMPT")->length, 2u) << "an empty value is its terminator";
  EXPECT_EQ(c.raw(*c.find("BYTE")), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(c.unscrambled(*c.find("DATA")), content);
  EXPECT_NE(c.raw(*c.find("DATA")), content) << "the content is scrambled at rest";
  const std::string unid = c.raw(*c.find("UNID"));
  // A braced GUID has 38 characters, and the spool file is named after it.
  EXPECT_EQ(unid.size(), 38u);
  EXPECT_EQ(fs::path(sandbox_.spool_files()[0]).stem().string(), unid);
  const auto prog = container::u32(c.raw(*c.find("PROG")));
  EXPECT_EQ(*prog >> 24, 1u) << "library version 1.x";
  EXPECT_TRUE(*container::u32(c.raw(*c.find("O/S "))) & 0x80000000u);
}

TEST_F(SubmitFileTest, FileSampleRecordsTimesAndFolderFlags) {
  // 100000 bytes take more than one copy chunk.
  const std::string content(100000, 'q');  // more than one chunk
  const std::string in_program_files = sandbox_.root.path("/opt/vendor/tool.bin");
  sandbox_.root.write_file("/opt/vendor/tool.bin", content);
  const std::u16string path = qmo::to_wide(in_program_files);
  PB_SUBMIT_REQUEST request{};
  request.path = path.c_str();
  request.display_name = u"";  // empty: the path is recorded
  // A channel setting that exists but is empty is still recorded.
  ASSERT_EQ(qmo::settings::write_text(
                qmo::settings::NorvePropertyPath(qmo::settings_access::config, u"Common", u"VersionType"), u""),
            0u);
  // No type text is given, so the container has no TYPE record, and flags 0 leave FLAG to what the
  // library adds itself.
  ASSERT_EQ(basSubmitFile(&request, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0), 0);
  container c = only_container();
  EXPECT_EQ(container::wide_text(c.raw(*c.find("NAME"))), path);
  for (const char* t : {"STMP", "STCH", "STCT", "STLA"}) {
    SCOPED_TRACE(t);
    ASSERT_NE(c.find(t), nullptr);
    EXPECT_GT(*container::u64(c.raw(*c.find(t))), 116444736000000000ull) << "after 1970 in FILETIME units";
  }
  // Only PB_SUBMIT_IN_PROGRAM_FILES is expected for a sample under /opt/vendor when the flags
  // argument is 0.
  EXPECT_EQ(container::u32(c.raw(*c.find("FLAG"))), PB_SUBMIT_IN_PROGRAM_FILES);
  EXPECT_EQ(c.find("TYPE"), nullptr);
  ASSERT_NE(c.find("CHNL"), nullptr);
  EXPECT_EQ(c.raw(*c.find("CHNL")), wide_bytes(u""));
  EXPECT_EQ(c.unscrambled(*c.find("DATA")), content);
  EXPECT_EQ(c.hash_matches(), true) << "the hash computed while copying is filled in";
}

// The container is written in whole blocks of 64 KiB at multiples of 64 KiB, while records and
// content chunks fall anywhere: the hash filled in after the copy may lie in a block already
// written, in the one still buffered, or across the two, and records longer than a block pass
// through in pieces. Names, contents and properties of chosen lengths put the boundary in each place.
TEST_F(SubmitFileTest, ContainerIsWholeWhereverItsBlockBoundariesFall) {
  // The "HASH" value starts at 36 + 2 x the name's length; a small container is still buffered
  // up to its last block when the hash is filled in.
  struct {
    // The HASH value starts at 36 + 2 x name_chars. 32740 puts it at 65516, so its 32 bytes cross
    // the 65536 boundary, and 32750 puts it exactly at 65536.
    size_t name_chars;
    size_t content_size;
    size_t property_bytes;  // a byte-string property before "DATA", 0 for none
    const char* where;
  } const cases[] = {
      {10, 100, 0, "the whole container in the buffer"},
      {32740, 100, 0, "the hash across the written block and the buffer"},
      {32750, 100, 0, "the hash at the start of the buffer"},
      {32740, 2 * 65536 + 17, 0, "the hash in a written block"},
      {10, 65536 * 3, 65536 * 2 + 5, "a property of more than two blocks"},
      {10, 65536 + 1, 65536 - 300, "content chunks across every boundary"},
  };
  // Each case must leave one new container, so the previous case's file is removed first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    for (const auto& f : sandbox_.spool_files()) fs::remove(f);
    std::string content(c.content_size, '\0');
    // Varying bytes, so a chunk written at the wrong offset changes the content read back.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 2654435761u >> 11);
    const std::u16string path = qmo::to_wide(sandbox_.write_sample("blocks.bin", content));
    const std::u16string name(c.name_chars, u'n');
    PB_SUBMIT_REQUEST request{};
    request.path = path.c_str();
    request.display_name = name.c_str();
    std::string bytes(c.property_bytes, '\0');
    // A period of 251 does not divide 65536, so a piece moved by a block would not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    const PB_SUBMIT_PROPERTY props[] = {prop(u"BLOB", reinterpret_cast<const char16_t*>(bytes.data()))};
    const uint32_t lengths[] = {static_cast<uint32_t>(bytes.size())};
    // The property is passed only when it has bytes, so the first cases submit without properties.
    ASSERT_EQ(basSubmitFile(&request, nullptr, 0, 0, nullptr, bytes.empty() ? 0 : 1, bytes.empty() ? nullptr : props,
                            lengths, 0),
              0);
    container got = only_container();
    ASSERT_NE(got.find("DATA"), nullptr);
    EXPECT_EQ(container::wide_text(got.raw(*got.find("NAME"))), name);
    EXPECT_EQ(got.unscrambled(*got.find("DATA")), content);
    EXPECT_EQ(got.hash_matches(), true);
    if (!bytes.empty()) {
      ASSERT_NE(got.find("BLOB"), nullptr);
      EXPECT_EQ(got.raw(*got.find("BLOB")), bytes);
    }
  }
}

TEST_F(SubmitFileTest, ContainersOfKilledWritersAreRemovedByTheNextSubmission) {
  // The spool folder is made here, since the leftovers go into it before any submission.
  fs::create_directories(sandbox_.spool());
  // What killed writers leave: an unlocked temporary container, and one of the earlier partial form.
  std::ofstream(sandbox_.spool() + "/{0D000000-0000-0000-0000-000000000001}.suspic.Ab12Cd.tmp") << "half";
  std::ofstream(sandbox_.spool() + "/{0D000000-0000-0000-0000-000000000002}.suspic-partial") << "half";
  std::ofstream(sandbox_.spool() + "/notes.tmp") << "not a container";
  PB_SUBMIT_REQUEST request{};
  // Any submission cleans the spool, so a metadata-only one suffices.
  ASSERT_EQ(basSubmitFile(&request, nullptr, 0, PB_SUBMIT_METADATA_ONLY, nullptr, 0, nullptr, nullptr, 0), 0);
  const auto files = sandbox_.spool_files();
  // Both leftover containers are gone, notes.tmp is kept, and the new container is added.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(fs::path(files[0]).extension(), ".tmp");
  EXPECT_EQ(fs::path(files[0]).filename(), "notes.tmp");
  EXPECT_EQ(fs::path(files[1]).extension(), ".suspic");
}

TEST_F(SubmitFileTest, MetadataOnlyWithoutSourceStillWritesAContainer) {
  PB_SUBMIT_REQUEST request{};
  // A request with neither path nor data is accepted when only metadata is asked for.
  ASSERT_EQ(basSubmitFile(&request, nullptr, 0, PB_SUBMIT_METADATA_ONLY, nullptr, 0, nullptr, nullptr, 0), 0);
  container c = only_container();
  // With no sample there is no name either, and the container records "*DATA*" instead.
  EXPECT_EQ(container::wide_text(c.raw(*c.find("NAME"))), u"*DATA*");
  for (const char* t : {"HTYP", "HASH", "SIZE", "DATA", "STMP"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(c.find(t), nullptr);
  }
  EXPECT_EQ(container::u32(c.raw(*c.find("FLAG"))), 0u) << "0x100 is removed before FLAG is written";
}

TEST_F(SubmitFileTest, SizeLimitAtItsExactEdge) {
  const std::string path = sandbox_.root.path("/samples/big.bin");
  fs::create_directories(fs::path(path).parent_path());
  { std::ofstream(path, std::ios::binary); }
  // resize_file gives a file of exactly 32000000 bytes without writing them.
  fs::resize_file(path, 32000000);
  const std::u16string wide = qmo::to_wide(path);
  PB_SUBMIT_REQUEST request{};
  request.path = wide.c_str();
  // Exactly 32000000 bytes is still accepted.
  ASSERT_EQ(basSubmitFile(&request, nullptr, 0, PB_SUBMIT_REPORT_REFUSALS, nullptr, 0, nullptr, nullptr, 0), 0);
  ASSERT_EQ(sandbox_.spool_files().size(), 1u);
  fs::remove(sandbox_.spool_files()[0]);

  fs::resize_file(path, 32000001);
  // One byte more is refused with 223 when refusals are reported, and quietly with 0 and no
  // container otherwise.
  EXPECT_EQ(basSubmitFile(&request, nullptr, 0, PB_SUBMIT_REPORT_REFUSALS, nullptr, 0, nullptr, nullptr, 0), 223);
  EXPECT_EQ(basSubmitFile(&request, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(sandbox_.spool_files().empty());
  // Metadata only has no size limit.
  EXPECT_EQ(basSubmitFile(&request, nullptr, 0, PB_SUBMIT_METADATA_ONLY, nullptr, 0, nullptr, nullptr, 0), 0);
  // A metadata-only submission of the same oversized file writes a container.
  EXPECT_EQ(sandbox_.spool_files().size(), 1u);
}

TEST_F(SubmitFileTest, RefusalsAndFailuresLeaveTheSpoolEmpty) {
  fs::create_directories(sandbox_.root.path("/samples"));
  const std::u16string missing = qmo::to_wide(sandbox_.root.path("/samples/missing.bin"));
  PB_SUBMIT_REQUEST missing_file{};
  missing_file.path = missing.c_str();
  PB_SUBMIT_REQUEST nothing{};
  // A file shorter than the size the caller gives fails while its bytes are copied, after the
  // container was begun.
  const std::u16string shorter = qmo::to_wide(sandbox_.write_sample("short.bin", "abc"));
  // The request claims 10 bytes while the file holds 3.
  PB_SUBMIT_REQUEST short_file{};
  short_file.path = shorter.c_str();
  short_file.size = 10;
  struct Case {
    const char* name;
    const PB_SUBMIT_REQUEST* request;
    uint32_t kind;
    uint32_t flags;
    int32_t expected;
  };
  // Every refusal and failure, including the short file that fails after its container was begun,
  // must leave the spool empty.
  const Case cases[] = {
      {"null request", nullptr, 0, 0, 160},
      {"no source", &nothing, 0, 0, 160},
      {"missing file", &missing_file, 0, 0, 2},
      {"file shorter than its size", &short_file, 0, 0, 38},
      {"kind never sent, reported", &missing_file, 9, PB_SUBMIT_REPORT_REFUSALS, 1223},
      {"kind never sent, quiet", &missing_file, 9, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(basSubmitFile(c.request, nullptr, c.kind, c.flags, nullptr, 0, nullptr, nullptr, 0), c.expected);
    EXPECT_TRUE(sandbox_.spool_files().empty());
  }
}

TEST_F(SubmitFileTest, StatisticsStopWhenTheSpoolIsFull) {
  // Filter 1 lets every installation send statistics, so only the spool limit can refuse them.
  ASSERT_EQ(qmo::settings::write_u32(qmo::settings::NorvePropertyPath(qmo::settings_access::config, u"Common",
                                                                      u"SendStatsFilter"),
                                     1),
            0u);
  fs::create_directories(sandbox_.spool());
  // 201 containers already in the spool.
  for (int i = 0; i < 201; ++i) std::ofstream(sandbox_.spool() + "/old" + std::to_string(i) + ".suspic");
  const std::string content = "stats";
  PB_SUBMIT_REQUEST request{};
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = content.size();
  // Refused with 4 when refusals are reported, and quietly with 0 and no new file otherwise.
  EXPECT_EQ(basSubmitFile(&request, nullptr, PB_SUBMIT_KIND_STATISTICS, PB_SUBMIT_REPORT_REFUSALS, nullptr, 0, nullptr,
                          nullptr, 0),
            4);
  EXPECT_EQ(basSubmitFile(&request, nullptr, PB_SUBMIT_KIND_STATISTICS, 0, nullptr, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(sandbox_.spool_files().size(), 201u);
  // With 200 left there is room again, so the next one brings the count back to 201.
  fs::remove(sandbox_.spool() + "/old0.suspic");
  EXPECT_EQ(basSubmitFile(&request, nullptr, PB_SUBMIT_KIND_STATISTICS, 0, nullptr, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(sandbox_.spool_files().size(), 201u) << "200 entries leave room for one more";
}

TEST_F(SubmitFileTest, FilePropertiesPlainCompressedAndMissing) {
  const std::string log = sandbox_.write_sample("scan.log", std::string(70000, 'L'));
  const std::u16string log_path = qmo::to_wide(log);
  const std::u16string missing = qmo::to_wide(sandbox_.root.path("/samples/none.log"));
  const std::string content = "x";
  PB_SUBMIT_REQUEST request{};
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = 1;
  // One ordinary property followed by two whose values are file paths, matching the counts 1 and 2
  // passed below.
  const PB_SUBMIT_PROPERTY props[] = {prop(u"NOTE", u"n"), prop(u"FLOG", log_path.c_str()), prop(u"FMIS", missing.c_str())};
  // Each pass runs once with plain attachments and once with compressed ones.
  for (uint32_t flags : {0u, static_cast<uint32_t>(PB_SUBMIT_COMPRESS_FILES)}) {
    SCOPED_TRACE(flags);
    // The file is attached as its content, compressed or not, while a path that cannot be opened
    // adds no record.
    ASSERT_EQ(basSubmitFile(&request, nullptr, 0, flags, nullptr, 1, props, nullptr, 2), 0);
    container c = only_container();
    ASSERT_NE(c.find("FLOG"), nullptr);
    EXPECT_EQ(c.find("FMIS"), nullptr) << "a file that cannot be opened is left out";
    const std::string value = c.unscrambled(*c.find("FLOG"));
    if (flags)
      EXPECT_EQ(value.substr(0, 2), "\x1f\x8b") << "gzip";
    else
      EXPECT_EQ(value, std::string(70000, 'L'));
    // Removed so that the next pass's only_container finds one file.
    fs::remove(sandbox_.spool_files()[0]);
  }
}

TEST_F(SubmitFileTest, UnreadableFileIsNotPassedOffAsItsCompressedForm) {
  // /proc/self/mem reports size 0 and fails its first read. A generated file is no file to attach:
  // the file layer refuses to open it, so it is left out like any file that cannot be opened, is
  // never passed off as an empty gzip stream, and no compressor's temporary file stays behind.
  const std::string content = "x";
  PB_SUBMIT_REQUEST request{};
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = 1;
  const PB_SUBMIT_PROPERTY props[] = {prop(u"FMEM", u"/proc/self/mem")};
  const std::string temp = qmo::to_narrow(qmo::product::temp_folder());
  // Counts the entries of the temp folder; with the error_code a missing folder counts 0 instead
  // of throwing.
  const auto temp_files = [&] {
    std::error_code ec;
    return std::distance(fs::directory_iterator(temp, ec), fs::directory_iterator());
  };
  const auto before = temp_files();
  ASSERT_EQ(basSubmitFile(&request, nullptr, 0, PB_SUBMIT_COMPRESS_FILES, nullptr, 0, props, nullptr, 1), 0);
  container c = only_container();
  EXPECT_EQ(c.find("FMEM"), nullptr) << "not an empty gzip stream, nor an empty file";
  EXPECT_EQ(temp_files(), before);
}

TEST_F(SubmitFileTest, TaskModuleAndEngineFactsWhenPresent) {
  // The task module must be loaded before the submission for it to provide the source address.
  void* task = dlopen((qmo::test::bin_dir() + "/test_modules/pelTask.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(task, nullptr) << dlerror();
  // An engine ini whose values the container records are checked against.
  sandbox_.root.write_file("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER "/engine/engine.ini",
                           "[Engine]\nDefinitionsVersion=26121200\n[Pulses]\nScanPulses=5\nUpdatePulses=9\n"
                           "FileHits=1\nMailHits=2\nWebHits=3\nOtherHits=4\n");
  void* engine = nullptr;
  ASSERT_EQ(avldrOpenEngine(&engine), 0);
  const std::string content = "downloaded";
  PB_SUBMIT_REQUEST request{};
  request.data = reinterpret_cast<const uint8_t*>(content.data());
  request.size = content.size();
  // The engine handle is passed so that its facts can be recorded.
  ASSERT_EQ(basSubmitFile(&request, nullptr, 0, 0, engine, 0, nullptr, nullptr, 0), 0);
  avldrCloseEngine(engine);
  dlclose(task);
  container c = only_container();
  ASSERT_NE(c.find("SURL"), nullptr);
  EXPECT_EQ(container::wide_text(c.raw(*c.find("SURL"))), u"https://downloads.example.net/sample.bin");
  EXPECT_EQ(container::u32(c.raw(*c.find("TURL"))), 8u) << "the content was in memory";
  EXPECT_EQ(container::u32(c.raw(*c.find("VPS "))), 26121200u);
  EXPECT_EQ(container::u64(c.raw(*c.find("STRL"))), (5ull << 32) | 9u) << "the second counter comes first";
  // STRC is the four hit counters summed: 1 + 2 + 3 + 4 = 10.
  EXPECT_EQ(container::u32(c.raw(*c.find("STRC"))), 10u);
}

QMO_TEST_CHILD(submit_many) {
  // argv[0] is the count of submissions, "10" from the parent.
  const int n = std::atoi(argv[0]);
  const std::string content = "child " + std::to_string(getpid());
  for (int i = 0; i < n; ++i) {
    PB_SUBMIT_REQUEST request{};
    request.data = reinterpret_cast<const uint8_t*>(content.data());
    request.size = content.size();
    // Any failure makes the child exit with 1, which the parent counts.
    if (basSubmitFile(&request, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0) != 0) return 1;
  }
  return 0;
}

TEST_F(SubmitFileTest, ThreadsAndProcessesAtOnceWriteCompleteDistinctContainers) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads and two child processes, ten submissions each.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string content = "thread " + std::to_string(t);
      for (int i = 0; i < 10; ++i) {
        PB_SUBMIT_REQUEST request{};
        request.data = reinterpret_cast<const uint8_t*>(content.data());
        request.size = content.size();
        if (basSubmitFile(&request, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, 0) != 0) ++failures;
      }
    });
  }
  std::vector<std::thread> children;
  std::atomic<int> child_failures{0};
  for (int p = 0; p < 2; ++p)
    children.emplace_back([&] {
      if (qmo::test::run_program(qmo::test::child_command("submit_many", {"10"})) != 0) ++child_failures;
    });
  for (auto& t : threads) t.join();
  for (auto& t : children) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(child_failures, 0);
  const auto files = sandbox_.spool_files();
  // 4 x 10 + 2 x 10 = 60 containers, none lost or merged.
  ASSERT_EQ(files.size(), 60u);
  std::set<std::string> ids;
  for (const auto& f : files) {
    container c;
    ASSERT_EQ(container::open(f, c), 0u) << f;
    EXPECT_EQ(c.hash_matches(), true) << f;
    ids.insert(c.raw(*c.find("UNID")));
  }
  // Every container has its own UNID.
  EXPECT_EQ(ids.size(), 60u);
}

}  // namespace
