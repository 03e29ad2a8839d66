/*
 * Tests the common library through its C functions: how it finds the program, data and log
 * folders, how it counts init and free calls, how it normalises display file names, its gzip
 * writer, SHA-256 over an open descriptor, and the hardware identifier. Every test makes a
 * qmo::test::TempRoot before calling cmnbInit, because the expected folders are built from that
 * root's path() and the folders are read when the library is initialised. The helpers in the
 * anonymous namespace turn the library's output into things the tests can compare: UTF-8 folder
 * texts, lowercase hex digests, folder listings and inflated gzip data with its stored name.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "common/log_capture.h"
#include "common/test_support.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;
using qmo::sys::utf16_to_utf8;
using qmo::sys::utf8_to_utf16;

namespace {

// The key under the local_machine hive where the tests store the ProgramFolder and DataFolder
// values.
const std::u16string kProductKey = utf8_to_utf16(PELBASE_PRODUCT_REGKEY);
// Appended to "/opt" or "/var/lib" to form a default folder, so the default program folder is
// root.path("/opt" + kProductTail).
const std::string kProductTail = "/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER;

struct folders {
  std::string program, data, log;
};

// Converts the library's UTF-16 texts to UTF-8 so they compare directly with root.path() results.
folders current_folders() {
  return {utf16_to_utf8(fsGetNorveProgramPath()), utf16_to_utf8(fsGetNorveDataPath()),
          utf16_to_utf8(fsGetNorveLogPath())};
}

// Initialises the root library for the scope and checks the release.
struct scoped_init {
  // Failures here are recorded without ending the test. A cmnbFree result of 0 means this release
  // matched an earlier init; ReleasesAreCounted shows that one release too many returns 21.
  scoped_init() { EXPECT_EQ(cmnbInit(false), 0); }
  ~scoped_init() { EXPECT_EQ(cmnbFree(0), 0); }
};

// Two lowercase digits per byte, high nibble first, so the byte 0xAB becomes "ab". This is the
// form the expected digests are written in.
std::string hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Only bare names are kept, in the order the directory yields them. The tests compare lists of one
// name, so that order never matters. It throws if the folder is missing.
std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

struct gunzipped {
  bool ok = false;
  std::string data;
  bool has_name = false;
  std::string name;
};

// Adding 16 to the window bits makes zlib expect a gzip wrapper. The header must be registered
// before the first inflate call so that the stored name, at most 256 bytes, is written into
// name_buf.
gunzipped gunzip(const std::string& compressed) {
  gunzipped out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  gz_header header{};
  std::vector<unsigned char> name_buf(256);
  header.name = name_buf.data();
  header.name_max = static_cast<uInt>(name_buf.size());
  inflateGetHeader(&z, &header);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::vector<unsigned char> buf(16384);
  int rc = Z_OK;
  // The loop continues while inflate makes progress. It stops at the end of the stream or on any
  // error, and each round appends exactly the bytes produced, which is buf.size() minus what is
  // left of avail_out.
  while (rc == Z_OK) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.data.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
  }
  // The result counts as valid only if the stream ended and no input is left, so truncated data or
  // trailing bytes give ok == false.
  out.ok = rc == Z_STREAM_END && z.avail_in == 0;
  // zlib sets header.name to Z_NULL when the gzip header carries no name field, so the pointer
  // itself tells whether a name was stored.
  out.has_name = header.name != Z_NULL;
  if (out.has_name) out.name = reinterpret_cast<char*>(name_buf.data());
  inflateEnd(&z);
  return out;
}

// A fixed seed makes the content the same on every run. Keeping only the low byte of each mt19937
// output gives data that barely compresses.
std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Folders

TEST(CmnbsFolders, DefaultsLieUnderTheMachineRoot) {
  // No folder values are stored in this root, so all three folders take their defaults, and the
  // log folder sits under the data folder.
  qmo::test::TempRoot root;
  scoped_init init;
  folders f = current_folders();
  EXPECT_EQ(f.program, root.path("/opt" + kProductTail));
  EXPECT_EQ(f.data, root.path("/var/lib" + kProductTail));
  EXPECT_EQ(f.log, root.path("/var/lib" + kProductTail + "/log"));
  // Existence is the caller's business: nothing is created.
  EXPECT_FALSE(fs::exists(f.program));
  EXPECT_FALSE(fs::exists(f.data));
}

TEST(CmnbsFolders, StoredFoldersAndTheirFallbacks) {
  struct stored {
    reg::view view;
    std::u16string name;
    reg::value val;
  };
  struct case_t {
    const char* name;
    std::vector<stored> values;
    std::string program;  // "" = default; "@x" = <root>x
    std::string data;
  };
  // The rules these cases pin down: the native view is read before the 32-bit view, and a value
  // counts only if it is non-empty text holding an absolute path. Trailing separators are dropped,
  // and each folder falls back to its default on its own.
  const std::vector<case_t> cases = {
      {"native view",
       {{reg::view::native, u"ProgramFolder", reg::value::sz(u"/srv/prog")},
        {reg::view::native, u"DataFolder", reg::value::sz(u"/srv/data")}},
       "/srv/prog",
       "/srv/data"},
      {"32-bit view when the native one has nothing",
       {{reg::view::wow64_32, u"ProgramFolder", reg::value::sz(u"/srv/prog32")},
        {reg::view::wow64_32, u"DataFolder", reg::value::sz(u"/srv/data32")}},
       "/srv/prog32",
       "/srv/data32"},
      {"native view wins over the 32-bit view",
       {{reg::view::native, u"DataFolder", reg::value::sz(u"/srv/native")},
        {reg::view::wow64_32, u"DataFolder", reg::value::sz(u"/srv/data32")}},
       "",
       "/srv/native"},
      {"one value stored, the other defaulted",
       {{reg::view::native, u"ProgramFolder", reg::value::sz(u"/srv/prog")}},
       "/srv/prog",
       ""},
      {"trailing separators dropped",
       {{reg::view::native, u"ProgramFolder", reg::value::sz(u"/srv/prog//")}},
       "/srv/prog",
       ""},
      {"relative, empty and non-text values count as missing",
       {{reg::view::native, u"ProgramFolder", reg::value::sz(u"relative/prog")},
        {reg::view::native, u"DataFolder", reg::value::dword(7)},
        {reg::view::wow64_32, u"DataFolder", reg::value::sz(u"")}},
       "",
       ""},
      {"unusable native value falls through to the 32-bit view",
       {{reg::view::native, u"DataFolder", reg::value::sz(u"data")},
        {reg::view::wow64_32, u"DataFolder", reg::value::sz(u"/srv/data32")}},
       "",
       "/srv/data32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps the values of one case from reaching the next. The init
    // comes after the writes because the folders are read at init.
    qmo::test::TempRoot root;
    for (const auto& v : c.values) {
      ASSERT_EQ(reg::write_value(reg::hive::local_machine, kProductKey, v.name, v.val, v.view), 0u);
    }
    scoped_init init;
    folders f = current_folders();
    std::string program = c.program.empty() ? root.path("/opt" + kProductTail) : c.program;
    std::string data = c.data.empty() ? root.path("/var/lib" + kProductTail) : c.data;
    EXPECT_EQ(f.program, program);
    EXPECT_EQ(f.data, data);
    // The log folder always follows whichever data folder was chosen, as data + "/log".
    EXPECT_EQ(f.log, data + "/log");
  }
}

// Texts handed out before a later init that picks other folders must keep both their address and
// their content.
TEST(CmnbsFolders, ReturnedTextsOutliveARecomputation) {
  const char16_t* old_program;
  const char16_t* old_data;
  const char16_t* old_log;
  folders old_copy;
  {
    qmo::test::TempRoot first;
    scoped_init init;
    old_program = fsGetNorveProgramPath();
    old_data = fsGetNorveDataPath();
    old_log = fsGetNorveLogPath();
    old_copy = current_folders();
    // Initialising again with nothing changed hands out the very same texts.
    scoped_init again;
    // The nested init is released before the outer one, and each destructor expects 0, so the
    // count handles nesting.
    EXPECT_EQ(fsGetNorveProgramPath(), old_program);
    EXPECT_EQ(fsGetNorveLogPath(), old_log);
  }
  // The first root is gone by this point. The second stores only DataFolder, so the program folder
  // takes the second root's default.
  qmo::test::TempRoot second;
  ASSERT_EQ(reg::write_value(reg::hive::local_machine, kProductKey, u"DataFolder", reg::value::sz(u"/srv/other")),
            0u);
  scoped_init init;
  EXPECT_EQ(current_folders().data, "/srv/other");
  EXPECT_EQ(current_folders().program, second.path("/opt" + kProductTail));
  // The earlier texts are untouched (and still allocated: the sanitizer would notice otherwise).
  EXPECT_EQ(utf16_to_utf8(old_program), old_copy.program);
  EXPECT_EQ(utf16_to_utf8(old_data), old_copy.data);
  EXPECT_EQ(utf16_to_utf8(old_log), old_copy.log);
  // This proves the folders really changed, so the equality checks above test something.
  EXPECT_NE(utf16_to_utf8(old_program), current_folders().program);
}

// Two inits followed by two releases all succeed, and the third release, with nothing left to
// release, returns 21.
TEST(CmnbsInit, ReleasesAreCounted) {
  qmo::test::TempRoot root;
  ASSERT_EQ(cmnbInit(true), 0);
  ASSERT_EQ(cmnbInit(false), 0);
  EXPECT_EQ(cmnbFree(0), 0);
  EXPECT_EQ(cmnbFree(0), 0);
  EXPECT_EQ(cmnbFree(0), 21);
  // Texts stay usable after the last release.
  EXPECT_EQ(utf16_to_utf8(fsGetNorveDataPath()), root.path("/var/lib" + kProductTail));
}

// A store that cannot be read must make init fail and leave the folders from the last successful
// init in place.
TEST(CmnbsInit, DamagedStoreIsReportedAndChangesNothing) {
  qmo::test::TempRoot good;
  {
    scoped_init init;
  }
  folders before = current_folders();
  qmo::test::TempRoot bad;
  // This overwrites the local_machine database file with 8192 bytes of 'x', which is not a
  // readable store.
  std::string db = reg::database_path(reg::hive::local_machine);
  fs::create_directories(fs::path(db).parent_path());
  {
    std::FILE* f = std::fopen(db.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  qmo::test::LogCapture log;
  // 1015 is the code that init returns for the damaged store.
  EXPECT_EQ(cmnbInit(false), 1015);
  // The root library shares the Linux layer with the library, so what the layer reports from inside
  // it reaches the library's log.
  EXPECT_TRUE(log.contains("registry", "damaged")) << "the layer's diagnostic was lost";
  folders after = current_folders();
  EXPECT_EQ(after.program, before.program);
  EXPECT_EQ(after.data, before.data);
  // The failed call did not count.
  EXPECT_EQ(cmnbFree(0), 21);
}

// ---------------------------------------------------------------------------------------------
// Display file names

TEST(CmnbsDisplayFileName, NormalisesSeparatorsAndDotSegments) {
  // The expected rules: repeated separators collapse, "." segments and trailing separators go,
  // ".." and names that only start with dots stay, "/" and "." survive as themselves, and
  // non-ASCII text is kept.
  struct case_t {
    const char* in;
    const char* out;
  };
  const case_t cases[] = {
      {"/var/lib/file.txt", "/var/lib/file.txt"},
      {"//var///lib//file.txt", "/var/lib/file.txt"},
      {"/var/./lib/./file.txt", "/var/lib/file.txt"},
      {"/var/lib/", "/var/lib"},
      {"/var/lib/.", "/var/lib"},
      {"/", "/"},
      {"///", "/"},
      {"/./.", "/"},
      {"./a/b", "a/b"},
      {".", "."},
      {"./", "."},
      {"a//b/", "a/b"},
      {"/a/../b", "/a/../b"},
      {"/a/.hidden/..x", "/a/.hidden/..x"},
      {"", ""},
      {"/d\xC3\xBC/\xE6\x96\x87.txt", "/d\xC3\xBC/\xE6\x96\x87.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::u16string in = utf8_to_utf16(c.in);
    // The length passed covers the text and its terminator but not the '#' after it, so any write
    // past the permitted length changes the sentinel.
    std::vector<char16_t> buf(in.begin(), in.end());
    buf.push_back(0);
    buf.push_back(u'#');  // must stay untouched
    ASSERT_EQ(strGetDisplayFileName(buf.data(), static_cast<uint32_t>(in.size() + 1)), 0);
    EXPECT_EQ(utf16_to_utf8(buf.data()), c.out);
    EXPECT_EQ(buf.back(), u'#');
  }
}

// Four characters with no terminator inside the given length give 122 and leave the buffer as it
// was. A null buffer or a length of zero gives 87.
TEST(CmnbsDisplayFileName, RejectsUnterminatedAndNullBuffers) {
  char16_t buf[4] = {u'/', u'/', u'a', u'b'};
  EXPECT_EQ(strGetDisplayFileName(buf, 4), 122);
  EXPECT_EQ(std::u16string(buf, 4), u"//ab");  // unchanged
  EXPECT_EQ(strGetDisplayFileName(nullptr, 10), 87);
  EXPECT_EQ(strGetDisplayFileName(buf, 0), 87);
}

// ---------------------------------------------------------------------------------------------
// gzip writer

TEST(CmnbsGzip, RoundTripKeepsDataAndOriginalName) {
  qmo::test::TempRoot root;
  const std::string dir = root.path("/out");
  fs::create_directories(dir);
  // An incompressible head followed by a long run of one byte, so the stream has to handle both
  // kinds of data.
  const std::string data = pseudo_random_bytes(200000, 1) + std::string(300000, 'z');

  struct case_t {
    const char* label;
    const char* name;
    std::string content;
    size_t piece;
  };
  const case_t cases[] = {
      {"named, many pieces", "report.log", data, 65536},
      {"named, one byte pieces", "tiny.txt", "hello gzip", 1},
      {"no name", nullptr, data.substr(0, 1000), 333},
      {"empty content", "empty.bin", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = dir + "/sample.gz";
    // The second argument is the name stored in the gzip header; nullptr stores none.
    qmo_ggz_stream* s = ggzopen(utf8_to_utf16(target).c_str(), c.name);
    ASSERT_NE(s, nullptr);
    for (size_t off = 0; off < c.content.size(); off += c.piece) {
      size_t n = std::min(c.piece, c.content.size() - off);
      ASSERT_TRUE(ggzwrite(s, c.content.data() + off, static_cast<uint32_t>(n)));
      // Not visible under its final name before it is complete.
      if (off == 0) {
        // This is checked only after the first write. With empty content the loop never runs, and
        // the case only checks that close yields a valid empty archive.
        EXPECT_FALSE(fs::exists(target));
      }
    }
    ASSERT_TRUE(ggzclose(s));
    // After the close, only the target is left in the folder, so no intermediate file remains.
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"sample.gz"});
    gunzipped g = gunzip(qmo::test::read_file(target));
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.data, c.content);
    EXPECT_EQ(g.has_name, c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(g.name, c.name);
    }
    // The target is removed so that the next case's "not visible yet" check starts from an empty
    // folder.
    fs::remove(target);
  }
}

TEST(CmnbsGzip, FailedStreamsLeaveNothingAndKeepTheOldTarget) {
  qmo::test::TempRoot root;
  const std::string dir = root.path("/out");
  fs::create_directories(dir);
  const std::string target = dir + "/sample.gz";
  root.write_file("/out/sample.gz", "previous");

  // Spoiled by a bad write: the close fails and removes the partial file.
  qmo_ggz_stream* s = ggzopen(utf8_to_utf16(target).c_str(), "x");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(ggzwrite(s, "abc", 3));
  // Null data with a non-zero length is refused, and the stream then stays failed: later valid
  // writes and the close also fail, and the old target keeps "previous".
  EXPECT_FALSE(ggzwrite(s, nullptr, 5));
  EXPECT_FALSE(ggzwrite(s, "abc", 3));
  EXPECT_FALSE(ggzclose(s));
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"sample.gz"});
  EXPECT_EQ(qmo::test::read_file(target), "previous");

  // A folder that does not exist: nothing is created anywhere.
  EXPECT_EQ(ggzopen(utf8_to_utf16(dir + "/missing/a.gz").c_str(), "a"), nullptr);
  EXPECT_FALSE(fs::exists(dir + "/missing"));
  EXPECT_EQ(ggzopen(nullptr, "a"), nullptr);
  EXPECT_EQ(ggzopen(u"", "a"), nullptr);
  EXPECT_FALSE(ggzwrite(nullptr, "a", 1));
  EXPECT_FALSE(ggzclose(nullptr));

  // The disk refuses the data (a file size limit in a child process): the stream reports it and
  // leaves no partial file, and the old target survives.
  int status = qmo::test::run_in_child([&] {
    // With SIGXFSZ ignored, going over the 16384-byte file size limit makes writes fail instead of
    // killing the child. Each non-zero return value names the step that went wrong.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{16384, 16384};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    qmo_ggz_stream* big = ggzopen(utf8_to_utf16(target).c_str(), "big");
    if (!big) return 11;
    const std::string noise = pseudo_random_bytes(1 << 20, 2);
    bool wrote = true;
    // 1 MiB of random bytes stays far above the limit after compression, so some write must fail,
    // and the loop stops at the first one.
    for (size_t off = 0; off < noise.size() && wrote; off += 65536) {
      wrote = ggzwrite(big, noise.data() + off, 65536);
    }
    if (wrote) return 12;
    if (ggzclose(big)) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"sample.gz"});
  EXPECT_EQ(qmo::test::read_file(target), "previous");
}

// ---------------------------------------------------------------------------------------------
// SHA-256 of an open file

TEST(CmnbsSha256, DigestsTheWholeFileWithoutMovingThePosition) {
  // The expected values are the standard SHA-256 digests of "abc", the empty input and a million
  // 'a'.
  qmo::test::TempRoot root;
  struct case_t {
    const char* label;
    std::string content;
    const char* digest;
  };
  const case_t cases[] = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    root.write_file("/f.bin", c.content);
    int fd = ::open(root.path("/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The position is moved off the start before the call. The digest must still cover the whole
    // file, and the position must come back unchanged.
    off_t pos = c.content.empty() ? 0 : 1;
    ASSERT_EQ(::lseek(fd, pos, SEEK_SET), pos);
    uint8_t out[32];
    EXPECT_EQ(sha256GetFromHandle(fd, out), 0);
    EXPECT_EQ(hex(out, 32), c.digest);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), pos);
    ::close(fd);
  }
}

// The checks: -1 gives 6, a null output gives 87, and a closed descriptor or a folder gives a
// non-zero result.
TEST(CmnbsSha256, BadHandlesAreRefused) {
  qmo::test::TempRoot root;
  uint8_t out[32];
  EXPECT_EQ(sha256GetFromHandle(-1, out), 6);
  EXPECT_EQ(sha256GetFromHandle(0, nullptr), 87);
  // A descriptor that is not open.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Filling the output with 0xAA first shows that a failed call writes zeros into it rather than
  // leaving it alone.
  std::memset(out, 0xAA, sizeof out);
  EXPECT_NE(sha256GetFromHandle(fd, out), 0);
  EXPECT_EQ(hex(out, 32), std::string(64, '0'));
  // A folder cannot be read as a file.
  int dfd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  EXPECT_NE(sha256GetFromHandle(dfd, out), 0);
  ::close(dfd);
}

// ---------------------------------------------------------------------------------------------
// Hardware identifier

TEST(CmnbsHardwareId, DerivedFromTheMachineIdWithoutDisclosingIt) {
  // The same machine id must give the same identifier and a different id a different one. The
  // result must show neither the id's hex text nor the plain SHA-256 of the id.
  const std::string id_a = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string id_b = "11111111222222223333333344444444";
  uint8_t a1[32], a2[32], b[32];
  {
    qmo::test::TempRoot root;
    root.write_file("/etc/machine-id", id_a + "\n");
    ASSERT_EQ(GetHardwareId(a1), 0);
    ASSERT_EQ(GetHardwareId(a2), 0);
  }
  {
    qmo::test::TempRoot root;
    root.write_file("/etc/machine-id", id_b + "\n");
    ASSERT_EQ(GetHardwareId(b), 0);
  }
  EXPECT_EQ(hex(a1, 32), hex(a2, 32));
  EXPECT_NE(hex(a1, 32), hex(b, 32));
  // Neither the id itself nor its bare digest comes out.
  EXPECT_EQ(hex(a1, 32).find(id_a), std::string::npos);
  // The plain digest of the id without a newline, for comparison with the identifier.
  uint8_t bare[32];
  {
    qmo::test::TempRoot root;
    root.write_file("/f", id_a);
    int fd = ::open(root.path("/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(sha256GetFromHandle(fd, bare), 0);
    ::close(fd);
  }
  EXPECT_NE(hex(a1, 32), hex(bare, 32));
  EXPECT_EQ(GetHardwareId(nullptr), 87);
}

// A blank machine-id in the root makes the library fall back to the system's machine id. The test
// reads the same two system files first to learn which id that should be.
TEST(CmnbsHardwareId, FallsBackToTheSystemMachineId) {
  std::string system_id;
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text = qmo::test::read_file(p);
    text = text.substr(0, text.find('\n'));
    if (!text.empty()) {
      system_id = text;
      break;
    }
  }
  uint8_t fallback[32], expected[32];
  {
    qmo::test::TempRoot root;
    root.write_file("/etc/machine-id", "  \n");  // blank: not a machine id
    int32_t rc = GetHardwareId(fallback);
    // With no system id at all, the result is 2 and the output is all zeros.
    if (system_id.empty()) {
      EXPECT_EQ(rc, 2);
      EXPECT_EQ(hex(fallback, 32), std::string(64, '0'));
      return;
    }
    ASSERT_EQ(rc, 0);
  }
  qmo::test::TempRoot root;
  // Writing the system id into the root must give the same identifier as the fallback, which shows
  // the fallback hashes that very id.
  root.write_file("/etc/machine-id", system_id + "\n");
  ASSERT_EQ(GetHardwareId(expected), 0);
  EXPECT_EQ(hex(fallback, 32), hex(expected, 32));
}
