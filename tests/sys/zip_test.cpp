/*
 * Tests the ZIP reader, the in-memory writer, the package writer that reads its sources from disk,
 * and the chunk deflater behind parallel packing. Archives are built through writers whose sink
 * appends every piece to a string. They are then damaged at byte offsets found through the end
 * record and central directory. They are read back by read_archive, by zlib and, when present, by
 * Python's zipfile, unzip and 7z. The package tests cover refusal codes, cancellation that still
 * leaves a valid archive of the completed entries, ZIP64 records of a sparse 4 GiB file, and
 * several threads writing the same content and methods as one.
 */
#include "sys/archive/zip.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_support.h"
#include "sys/files/unique_fd.h"
#include "sys/archive/zip_deflate.h"

namespace zip = qmo::sys::zip;
using qmo::test::run_program;
using qmo::test::TempRoot;

namespace {

struct named {
  std::string name;
  std::string content;
};

// The sink appends each piece and returns 0 for success. Every add and the finish must succeed,
// and size() must equal the number of bytes the sink received.
std::string make_archive(const std::vector<named>& entries) {
  std::string bytes;
  zip::writer w([&](std::string_view b) {
    bytes.append(b);
    return 0u;
  });
  for (const named& e : entries) EXPECT_EQ(w.add(e.name, e.content), 0u) << e.name;
  EXPECT_EQ(w.finish(), 0u);
  EXPECT_EQ(w.size(), bytes.size());
  return bytes;
}

// The same seed always gives the same bytes: each char keeps the low 8 bits of one mt19937 draw.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
void put16(std::string& s, size_t at, uint16_t v) { std::memcpy(s.data() + at, &v, 2); }
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// Offsets of the local header and the central record of entry i of an archive without comments or
// extra fields, as the writer makes them.
struct headers {
  size_t local;
  size_t central;
};
headers headers_of(const std::string& a, size_t i) {
  // Without an archive comment, the 22-byte end record ends the data and holds the directory
  // offset at +16. Each central record is 46 bytes plus its name, whose length is at +28 and +29,
  // and holds its local header offset at +42.
  size_t end = a.size() - 22;
  size_t central = get32(a, end + 16);
  for (size_t k = 0; k < i; ++k) {
    central += 46 + static_cast<uint8_t>(a[central + 28]) + (static_cast<uint8_t>(a[central + 29]) << 8);
  }
  return {get32(a, central + 42), central};
}

// Writes a 16-bit field into both headers of entry i (local offset, central offset).
void patch16(std::string& a, size_t i, size_t local_at, size_t central_at, uint16_t v) {
  // Both copies are patched, so local and central headers still agree and only the field under
  // test differs from a valid archive.
  headers h = headers_of(a, i);
  put16(a, h.local + local_at, v);
  put16(a, h.central + central_at, v);
}
void patch32(std::string& a, size_t i, size_t local_at, size_t central_at, uint32_t v) {
  headers h = headers_of(a, i);
  put32(a, h.local + local_at, v);
  put32(a, h.central + central_at, v);
}
// Renames entry i in both headers to a name of the same length.
void rename_entry(std::string& a, size_t i, const std::string& name) {
  // The name is overwritten in place at +30 of the local header and +46 of the central record, so
  // it must have the stored length. This reaches names the writer itself would refuse.
  headers h = headers_of(a, i);
  std::memcpy(a.data() + h.local + 30, name.data(), name.size());
  std::memcpy(a.data() + h.central + 46, name.data(), name.size());
}

}  // namespace

TEST(Zip, RoundTripKeepsNamesAndBytes) {
  std::vector<named> in = {
      {"settings.manifest", std::string(5000, 'x') + "tail"},
      {"empty.ini", ""},
      {"noise.bin", random_bytes(70000, 7)},
      {"fw/deep/er/config.xml", "<config/>"},
      {"Spamconf/\xc3\xa9l\xc3\xa8ve", "utf-8 name"},
  };
  std::string a = make_archive(in);
  // The repetitive entry is deflated, the random one stored; both carry the UTF-8 flag.
  headers first = headers_of(a, 0);
  headers noise = headers_of(a, 2);
  // Byte +8 of the local header is the low byte of the method: 8 is deflate, 0 is stored. Byte +7
  // holds flag bit 11, the UTF-8 name bit, as 0x08.
  EXPECT_EQ(static_cast<uint8_t>(a[first.local + 8]), 8);
  EXPECT_EQ(static_cast<uint8_t>(a[noise.local + 8]), 0);
  EXPECT_EQ(static_cast<uint8_t>(a[first.local + 7]) & 0x08, 0x08);

  std::vector<zip::entry> out;
  ASSERT_EQ(zip::read_archive(a, out), 0u);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i].name, in[i].name);
    EXPECT_EQ(out[i].content, in[i].content) << in[i].name;
    EXPECT_FALSE(out[i].folder);
  }

  // Another inflater agrees that the deflated entry is a plain raw-deflate stream.
  uint32_t packed = get32(a, first.local + 18);
  std::string again(5004, '\0');
  z_stream s{};
  ASSERT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(a.data() + first.local + 30 + in[0].name.size());
  s.avail_in = packed;
  s.next_out = reinterpret_cast<Bytef*>(again.data());
  s.avail_out = static_cast<uInt>(again.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  inflateEnd(&s);
  EXPECT_EQ(again, in[0].content);

  // An empty archive is an archive.
  ASSERT_EQ(zip::read_archive(make_archive({}), out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(Zip, ReaderFindsTheEndBehindAComment) {
  std::string a = make_archive({{"a.txt", "alpha"}});
  // The comment length in the last two bytes of the end record is set before the comment is
  // appended. Only the real record's length then reaches exactly to the end of the data; the false
  // signature 100 bytes into the comment does not.
  std::string comment(300, 'c');
  comment.replace(100, 4, "PK\x05\x06");  // a false end signature inside the comment
  put16(a, a.size() - 2, static_cast<uint16_t>(comment.size()));
  a += comment;
  std::vector<zip::entry> out;
  ASSERT_EQ(zip::read_archive(a, out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "alpha");
}

// Every bad name is refused with 87 before anything reaches the sink. Later names are checked
// against earlier entries: a repeat, a file where "a" is already a folder, and a path below the
// file "a/b" are all refused. After finish, every add is refused too, so only "a/b" remains.
TEST(Zip, WriterRefusesBadNamesAndDuplicates) {
  std::string sink;
  zip::writer w([&](std::string_view b) {
    sink.append(b);
    return 0u;
  });
  for (const char* bad : {"", "/abs", "a//b", "../x", "a/./b", "a\\b", "dir/", "x\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(w.add(bad, "data"), 87u);
  }
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(w.add("a/b", "1"), 0u);
  EXPECT_EQ(w.add("a/b", "2"), 87u);
  EXPECT_EQ(w.add("a", "a file where a folder is"), 87u);
  EXPECT_EQ(w.add("a/b/c", "below a file"), 87u);
  EXPECT_EQ(w.finish(), 0u);
  EXPECT_EQ(w.add("c", "3"), 87u);
  std::vector<zip::entry> out;
  ASSERT_EQ(zip::read_archive(sink, out), 0u);
  EXPECT_EQ(out.size(), 1u);
}

TEST(Zip, WriterStopsAtTheSinksFailure) {
  int calls = 0;
  // The sink fails on its second call, which already comes during the first add, so "a" fails. The
  // error then sticks: later add and finish calls return the same 112.
  zip::writer w([&](std::string_view) { return ++calls == 2 ? 112u : 0u; });
  EXPECT_EQ(w.add("a", "alpha"), 112u);
  EXPECT_EQ(w.add("b", "beta"), 112u);
  EXPECT_EQ(w.finish(), 112u);
}

// Backslashes become slashes, and "..." is an ordinary name, not a parent part. An empty name, a
// leading or trailing separator, an empty or dot part, or an embedded NUL gives no name.
TEST(Zip, EntryNamesAcceptBothSeparators) {
  EXPECT_EQ(zip::entry_name("fw\\config.xml"), "fw/config.xml");
  EXPECT_EQ(zip::entry_name("a/b\\c"), "a/b/c");
  EXPECT_EQ(zip::entry_name("..."), "...");
  for (const char* bad : {"", "\\x", "x\\", "a\\\\b", "..\\x", "a\\.\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(zip::entry_name(bad));
  }
  EXPECT_FALSE(zip::entry_name(std::string("a\0b", 3)));
}

TEST(Zip, DamagedOrUnsafeArchivesAreRefusedWhole) {
  const std::vector<named> base = {{"good.txt", "first entry, always fine"},
                                   {"AAAA", std::string(2000, 'a')},
                                   {"BBBB", "bravo"}};
  const std::string valid = make_archive(base);
  // Each refusal has its own code where the reason is not damage.
  struct damage {
    const char* what;
    void (*apply)(std::string&);
    uint32_t code = 1392;
  };
  // Every renamed name keeps the four bytes of "AAAA", as rename_entry needs. "x/yz" and "x\yz"
  // differ only by separator and still collide.
  const damage cases[] = {
      {"empty file", [](std::string& a) { a.clear(); }},
      {"truncated end record", [](std::string& a) { a.resize(a.size() - 5); }},
      {"truncated in the data", [](std::string& a) { a = a.substr(0, 60) + a.substr(a.size() - 200); }},
      {"bad CRC", [](std::string& a) { patch32(a, 1, 14, 16, 0x12345678); }},
      {"flipped content byte", [](std::string& a) { a[headers_of(a, 2).local + 30 + 4] ^= 1; }},
      {"parent part", [](std::string& a) { rename_entry(a, 1, "../x"); }},
      {"absolute name", [](std::string& a) { rename_entry(a, 1, "/abs"); }},
      {"empty part", [](std::string& a) { rename_entry(a, 1, "a//b"); }},
      {"backslash parent", [](std::string& a) { rename_entry(a, 1, "..\\x"); }},
      {"dot dot part", [](std::string& a) { rename_entry(a, 1, "a/.."); }},
      {"NUL in name", [](std::string& a) { rename_entry(a, 1, std::string("a\0bc", 4)); }},
      {"duplicate name", [](std::string& a) { rename_entry(a, 2, "AAAA"); }},
      {"duplicate after separator folding", [](std::string& a) {
         rename_entry(a, 1, "x/yz");
         rename_entry(a, 2, "x\\yz");
       }},
      {"file used as folder", [](std::string& a) {
         // The writer refuses "ab/c" beside "ab", so a legal archive is built with a same-length
         // placeholder and renamed afterwards. The folder entry "abc/" over the file "abc" below
         // is made the same way.
         a = make_archive({{"ab", "file"}, {"ab_c", "below it"}});
         rename_entry(a, 1, "ab/c");
       }},
      {"folder entry over a file", [](std::string& a) {
         a = make_archive({{"abc", "file"}, {"abc_", ""}});
         rename_entry(a, 1, "abc/");
       }},
      {"encrypted flag", [](std::string& a) { patch16(a, 1, 6, 8, 0x0801); }, 50},
      {"encrypted only in the local header", [](std::string& a) { put16(a, headers_of(a, 1).local + 6, 0x0801); }, 50},
      {"unsupported method", [](std::string& a) { patch16(a, 1, 8, 10, 12); }, 50},
      {"declared size bomb", [](std::string& a) { patch32(a, 1, 22, 24, 0x7FFFFFFF); }, 223},
      {"declared size too small", [](std::string& a) { patch32(a, 1, 22, 24, 1000); }},
      {"local header disagrees", [](std::string& a) { put32(a, headers_of(a, 1).local + 18, 5); }},
      {"local offset outside", [](std::string& a) { put32(a, headers_of(a, 1).central + 42, 0x7FFFFFF0); }},
      {"directory offset outside", [](std::string& a) { put32(a, a.size() - 6, 0x7FFFFFF0); }},
      {"entry count too high", [](std::string& a) {
         // Entries on this disk (+8) and in total (+10) both claim 4, one more than the three
         // central records present.
         put16(a, a.size() - 12, 4);
         put16(a, a.size() - 14, 4);
       }},
      {"multi-disk", [](std::string& a) { put16(a, a.size() - 18, 1); }},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = valid;
    c.apply(a);
    // out starts with a stale entry, so the later check shows that every refusal clears it.
    std::vector<zip::entry> out = {{"stale", "stale", false}};
    EXPECT_EQ(zip::read_archive(a, out), c.code);
    EXPECT_TRUE(out.empty());
  }
}

// Each placeholder has the length of its new name (2, 5 and 9 bytes). "./" names the top folder
// itself and is dropped, and dot parts inside a name are removed.
TEST(Zip, DotPartsAreTheSameRelativeName) {
  // As bsdtar writes them: "./" as the top folder's own entry, "./name" for the others.
  std::string a = make_archive({{"xx", ""}, {"xxxxx", "alpha"}, {"xxxxxxxxx", "bravo"}});
  rename_entry(a, 0, "./");
  rename_entry(a, 1, "./one");
  rename_entry(a, 2, "./d/./two");
  std::vector<zip::entry> out;
  ASSERT_EQ(zip::read_archive(a, out), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "one");
  EXPECT_EQ(out[1].name, "d/two");
}

// The bound is inclusive: 600 + 600 = 1200 passes at 1200 and fails at 1199 with 223.
TEST(Zip, TotalContentIsBounded) {
  // Each entry is within the bound, all together are not: refused on the declared sizes.
  std::string a = make_archive({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  std::vector<zip::entry> out;
  EXPECT_EQ(zip::read_archive(a, out, 1200), 0u);
  EXPECT_EQ(zip::read_archive(a, out, 1199), 223u);
  EXPECT_TRUE(out.empty());
}

TEST(Zip, FolderEntriesOfOtherWritersAreKept) {
  // Other writers record folders as empty entries whose names end with "/".
  std::string a = make_archive({{"dir_", ""}, {"dir/a.txt", "in folder"}});
  rename_entry(a, 0, "dir/");
  std::vector<zip::entry> out;
  ASSERT_EQ(zip::read_archive(a, out), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "dir");
  EXPECT_TRUE(out[0].folder);
  EXPECT_EQ(out[1].name, "dir/a.txt");
  EXPECT_FALSE(out[1].folder);
}

// ------------------------------------------------------------------------------------------------
// Package writer

namespace {

// A folder of source files and a package written from them into a file beside them.
class ZipPackage : public ::testing::Test {
 protected:
  struct source {
    std::string name;  // entry name as given to add_file ("\" allowed)
    std::string content;
  };

  // Sources are stored under their index, so names holding backslashes or non-ASCII bytes never
  // become paths. Both file times are set to kMtime, so the date in every header is known.
  void SetUp() override {
    sources_ = {
        {"notes.txt", std::string(100000, 'a') + random_bytes(300, 1) + std::string(50000, 'b')},
        {"log\\app.GZ", random_bytes(40000, 2)},
        {"empty.txt", ""},
        {"blocks/two.bin", std::string(32768, 'x')},  // exactly two read blocks
        {"\xC3\x9C" "ber.txt", "Umlaut im Namen"},
    };
    for (size_t i = 0; i < sources_.size(); ++i) {
      std::string path = file_path(i);
      root_.write_file("/src/" + std::to_string(i), sources_[i].content);
      timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  }

  std::string file_path(size_t i) const { return root_.path("/src/" + std::to_string(i)); }
  std::string package_path() const { return root_.path("/package.zip"); }

  // Writes all sources into the package file; the bytes are also kept in `bytes_`.
  void write_package(const zip::package_options& options) {
    zip::package_writer w(
        [&](std::string_view b) {
          bytes_.append(b);
          return 0u;
        },
        options);
    for (size_t i = 0; i < sources_.size(); ++i) ASSERT_EQ(w.add_file(sources_[i].name, file_path(i)), 0u) << i;
    ASSERT_EQ(w.close(), 0u);
    EXPECT_EQ(w.entries(), sources_.size());
    EXPECT_EQ(w.size(), bytes_.size());
    root_.write_file("/package.zip", bytes_);
  }

  static std::string slashed(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }

  static constexpr std::time_t kMtime = 1700000000;  // 2023-11-14
  TempRoot root_;
  std::vector<source> sources_;
  std::string bytes_;
};

// The independent readers (Debian's unzip and Python); a check whose reader is missing is skipped.
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* k7z = "/usr/bin/7z";
bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

// Reads every entry back with Python's zipfile (the password when given) and prints name, size and
// CRC per line, so that the content is checked by an independent reader.
std::string python_listing(const std::string& package, const std::string& password) {
  std::string out;
  // flag_bits & 9 keeps bit 0, set for encryption, and bit 3, set when sizes follow the data in a
  // descriptor. A failing read ends the script with a nonzero status, which the EXPECT reports
  // together with the output.
  const std::string script =
      "import sys, zipfile, zlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "pwd = sys.argv[2].encode() if sys.argv[2] else None\n"
      "for i in z.infolist():\n"
      "    d = z.read(i, pwd=pwd)\n"
      "    print(i.filename, len(d), zlib.crc32(d), i.compress_type, i.flag_bits & 9, i.create_version,\n"
      "          i.create_system, i.extract_version, '%d-%02d-%02d' % i.date_time[:3])\n";
  int rc = run_program({kPython, "-c", script, package, password}, &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

}  // namespace

TEST_F(ZipPackage, IndependentReadersAgreeOnEveryEntry) {
  // Every combination of ZIP64 records and encryption must read back byte for byte.
  for (bool zip64 : {false, true}) {
    for (std::string password : {"", "wrelo!BintakMozzqa"}) {
      SCOPED_TRACE(std::string(zip64 ? "zip64" : "plain") + (password.empty() ? "" : " encrypted"));
      bytes_.clear();
      zip::package_options options;
      options.zip64 = zip64;
      options.password = password;
      write_package(options);

      std::string expected;
      for (const source& s : sources_) {
        // Each expected line follows the script's field order. The method is 0 when the name alone
        // says stored, else 8. Flags are 8 for every entry, meaning a descriptor, and 9 once
        // encryption adds bit 0. The version needed is 45 with ZIP64 records and 20 without.
        const bool stored = zip::stored_by_name(s.name);
        expected += slashed(s.name) + " " + std::to_string(s.content.size()) + " " +
                    std::to_string(::crc32(0, reinterpret_cast<const Bytef*>(s.content.data()),
                                           static_cast<uInt>(s.content.size()))) +
                    " " + (stored ? "0" : "8") + " " + (password.empty() ? "8" : "9") + " 23 11 " +
                    (zip64 ? "45" : "20") + " 2023-11-14\n";
      }
      if (have_program(kPython)) {
        EXPECT_EQ(python_listing(package_path(), password), expected);
      }

      if (have_program(kUnzip)) {
        std::vector<std::string> argv = {kUnzip, "-tq"};
        if (!password.empty()) argv.insert(argv.end(), {"-P", password});
        argv.push_back(package_path());
        std::string out;
        EXPECT_EQ(run_program(argv, &out), 0) << out;
      }

      if (have_program(k7z)) {
        std::vector<std::string> argv = {k7z, "t", "-bd", "-y"};
        if (!password.empty()) argv.push_back("-p" + password);
        argv.push_back(package_path());
        std::string out;
        EXPECT_EQ(run_program(argv, &out), 0) << out;
        EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
      }

      std::vector<zip::entry> read;
      if (password.empty()) {
        ASSERT_EQ(zip::read_archive(bytes_, read), 0u);
        ASSERT_EQ(read.size(), sources_.size());
        for (size_t i = 0; i < read.size(); ++i) {
          EXPECT_EQ(read[i].name, slashed(sources_[i].name));
          EXPECT_EQ(read[i].content, sources_[i].content) << read[i].name;
        }
      } else {
        EXPECT_EQ(zip::read_archive(bytes_, read), 50u);  // this reader does not decrypt
      }
    }
  }
}

// The sink raises the flag when the piece holding the name "notes.txt" passes, that is with the
// entry's local header, so the writer meets the cancel inside that entry. That entry and the next
// one return kZipCancelled. Close still writes a directory of the single completed entry, which
// both read_archive and unzip accept.
TEST_F(ZipPackage, CancelKeepsAValidArchiveOfTheCompletedEntries) {
  std::atomic<bool> cancel{false};
  zip::package_options options;
  options.cancel = &cancel;
  zip::package_writer w(
      [&](std::string_view b) {
        bytes_.append(b);
        // The flag rises in the middle of the big entry, once its header went out.
        if (b.find("notes.txt") != std::string_view::npos) cancel = true;
        return 0u;
      },
      options);
  ASSERT_EQ(w.add_file("first.txt", file_path(4)), 0u);
  EXPECT_EQ(w.add_file("notes.txt", file_path(0)), zip::kZipCancelled);
  EXPECT_EQ(w.add_file("later.txt", file_path(2)), zip::kZipCancelled);
  ASSERT_EQ(w.close(), 0u);
  EXPECT_EQ(w.entries(), 1u);

  std::vector<zip::entry> read;
  ASSERT_EQ(zip::read_archive(bytes_, read), 0u);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "first.txt");
  EXPECT_EQ(read[0].content, sources_[4].content);
  if (have_program(kUnzip)) {
    root_.write_file("/package.zip", bytes_);
    std::string out;
    EXPECT_EQ(run_program({kUnzip, "-tq", package_path()}, &out), 0) << out;
  }
}

// Refused names and unusable sources (a missing file, a folder) leave no bytes behind. Names are
// compared after backslashes become slashes, so "a/b.txt" repeats "a\b.txt", "a" is its folder,
// and "a/b.txt/c" lies below a file. Once the sink fails, that call returns kZipWriteFailed and
// every later one, close included, returns kZipPreviousError.
TEST_F(ZipPackage, RefusalsAndFailuresHaveTheirCodes) {
  bool sink_fails = false;
  zip::package_writer w(
      [&](std::string_view b) {
        if (sink_fails) return 112u;
        bytes_.append(b);
        return 0u;
      },
      {});
  EXPECT_EQ(w.add_file("../up.txt", file_path(0)), zip::kZipBadArguments);
  EXPECT_EQ(w.add_file("", file_path(0)), zip::kZipBadArguments);
  EXPECT_EQ(w.add_file("missing.txt", root_.path("/src/none")), zip::kZipCreateFailed);
  EXPECT_EQ(w.add_file("folder", root_.path("/src")), zip::kZipCreateFailed);
  EXPECT_EQ(bytes_, "");  // nothing of a refused entry reaches the output
  ASSERT_EQ(w.add_file("a\\b.txt", file_path(4)), 0u);
  EXPECT_EQ(w.add_file("a/b.txt", file_path(4)), zip::kZipBadArguments);
  EXPECT_EQ(w.add_file("a", file_path(4)), zip::kZipBadArguments);            // folder of a\b.txt
  EXPECT_EQ(w.add_file("a/b.txt/c", file_path(4)), zip::kZipBadArguments);    // below a file
  sink_fails = true;
  EXPECT_EQ(w.add_file("c.txt", file_path(4)), zip::kZipWriteFailed);
  EXPECT_EQ(w.add_file("d.txt", file_path(4)), zip::kZipPreviousError);
  EXPECT_EQ(w.close(), zip::kZipPreviousError);

  // A closed writer answers kZipEnded both to a second close and to add_file.
  zip::package_writer ended([](std::string_view) { return 0u; }, {});
  ASSERT_EQ(ended.close(), 0u);
  EXPECT_EQ(ended.close(), zip::kZipEnded);
  EXPECT_EQ(ended.add_file("x.txt", file_path(4)), zip::kZipEnded);

  // Each known code maps to a fixed message, and a code outside the table gets the generic text.
  EXPECT_STREQ(zip::package_result_text(0), "Success");
  EXPECT_STREQ(zip::package_result_text(0x200), "Couldn't create/open file");
  EXPECT_STREQ(zip::package_result_text(0x40000), "Caller: there was a previous error");
  EXPECT_STREQ(zip::package_result_text(0x5000000), "Zip-bug: an internal error during flation");
  EXPECT_STREQ(zip::package_result_text(0x1234), "unknown zip result code");
}

// Only the extension after the last dot decides, in any letter case: ".gz" and ".tgz" are stored.
// ".gzip", "agz" without a dot, ".zip.txt" and a bare "gz" are not.
TEST(Zip, MethodFollowsTheName) {
  struct {
    const char* name;
    bool stored;
  } cases[] = {{"a.Z", true},     {"a.z", true},    {"a.ZIP", true},  {"a.zoo", true}, {"a.arc", true},
               {"x/a.lzh", true}, {"a.Arj", true},  {"a.gz", true},   {"a.tgz", true}, {"a.txt", false},
               {"a.gzip", false}, {"agz", false},   {"a.zip.txt", false}, {"gz", false}};
  for (const auto& c : cases) EXPECT_EQ(zip::stored_by_name(c.name), c.stored) << c.name;
}

// Twenty rounds cancel after a seeded delay under 3 ms, with ZIP64 on odd rounds. Wherever the
// flag lands, each add_file returns 0 or kZipCancelled, close succeeds, and the archive reads back
// exactly the added entries in order.
TEST_F(ZipPackage, CancelFromAnotherThreadAlwaysLeavesAValidArchive) {
  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> cancel{false};
    std::string bytes;
    zip::package_options options;
    options.cancel = &cancel;
    options.zip64 = round % 2 == 1;
    zip::package_writer w(
        [&](std::string_view b) {
          bytes.append(b);
          return 0u;
        },
        options);
    const auto delay = std::chrono::microseconds(gen() % 3000);
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancel = true;
    });
    std::vector<size_t> added;
    for (size_t i = 0; i < sources_.size(); ++i) {
      const uint32_t rc = w.add_file(sources_[i].name, file_path(i));
      ASSERT_TRUE(rc == 0 || rc == zip::kZipCancelled) << rc;
      if (rc == 0) added.push_back(i);
    }
    canceller.join();
    ASSERT_EQ(w.close(), 0u);
    std::vector<zip::entry> read;
    ASSERT_EQ(zip::read_archive(bytes, read), 0u);
    ASSERT_EQ(read.size(), added.size());
    for (size_t k = 0; k < added.size(); ++k) EXPECT_EQ(read[k].content, sources_[added[k]].content);
  }
}

TEST_F(ZipPackage, SizesBeyondThePlainFormatNeedZip64) {
  // A sparse source of 4 GiB and one byte: the plain format refuses it before writing anything;
  // with ZIP64 it goes through (stored by its name, so the test measures reading, not deflating),
  // and the records carry the full sizes.
  const std::string big = root_.path("/src/big.gz");
  // One byte past 2^32 no longer fits the 32-bit size fields. ftruncate gives the file its length
  // without writing data.
  const uint64_t big_size = (uint64_t{1} << 32) + 1;
  {
    qmo::sys::unique_fd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(big_size)), 0);
  }
  uint64_t seen = 0;
  zip::package_writer plain(
      [&](std::string_view b) {
        seen += b.size();
        return 0u;
      },
      {});
  EXPECT_EQ(plain.add_file("big.gz", big), zip::kZipWriteFailed);
  EXPECT_EQ(seen, 0u);

  // Keeps the head and the tail of the archive; the zeros between are only counted.
  std::string head;
  std::string tail;
  zip::package_options options;
  options.zip64 = true;
  zip::package_writer w(
      [&](std::string_view b) {
        // head keeps the first 4096 bytes, which hold both local headers because the small file
        // comes first. tail is cut back to its last 4096 bytes whenever it passes 64 KiB, so it
        // always ends with the descriptor, the directory and the end records.
        if (head.size() < 4096) head.append(b.substr(0, 4096 - head.size()));
        tail.append(b);
        if (tail.size() > 65536) tail.erase(0, tail.size() - 4096);
        seen += b.size();
        return 0u;
      },
      options);
  ASSERT_EQ(w.add_file("small.txt", file_path(4)), 0u);
  ASSERT_EQ(w.add_file("big.gz", big), 0u);
  ASSERT_EQ(w.close(), 0u);
  ASSERT_EQ(seen, w.size());
  ASSERT_GT(w.size(), big_size);

  // The end record points at the ZIP64 end record through the locator.
  const size_t end = tail.size() - 22;
  ASSERT_EQ(get32(tail, end), 0x06054b50u);
  ASSERT_EQ(get32(tail, end - 20), 0x07064b50u);
  const size_t end64 = end - 20 - 56;
  ASSERT_EQ(get32(tail, end64), 0x06064b50u);
  uint64_t cd_offset = 0;
  uint64_t count = 0;
  std::memcpy(&count, tail.data() + end64 + 32, 8);
  std::memcpy(&cd_offset, tail.data() + end64 + 48, 8);
  EXPECT_EQ(count, 2u);
  ASSERT_GT(cd_offset, big_size);
  // The second central record's ZIP64 field: sizes of 4 GiB + 1, and its local header's offset.
  const size_t first = static_cast<size_t>(cd_offset - (w.size() - tail.size()));
  const size_t second = first + 46 + 9 + 28;
  ASSERT_EQ(get32(tail, second), 0x02014b50u);
  uint64_t fields[3] = {};
  // Skips the 46-byte record, the 6-byte name "big.gz" and the field's 4-byte header. It lands on
  // the uncompressed size, the compressed size and the local header offset, in that order.
  std::memcpy(fields, tail.data() + second + 46 + 6 + 4, sizeof fields);
  EXPECT_EQ(fields[0], big_size);
  EXPECT_EQ(fields[1], big_size);
  // The offset must land on a local header signature, and that header lies within head.
  EXPECT_EQ(get32(head, static_cast<size_t>(fields[2])), 0x04034b50u);
  // The data descriptor before the directory carries the 64-bit sizes.
  uint64_t descriptor_sizes[2] = {};
  // The 16 bytes just before the directory are the descriptor's two 64-bit sizes. They are equal
  // because the data is stored.
  std::memcpy(descriptor_sizes, tail.data() + first - 16, sizeof descriptor_sizes);
  EXPECT_EQ(descriptor_sizes[0], big_size);
  EXPECT_EQ(descriptor_sizes[1], big_size);
}

// Python writes the first entry through a stream with forced ZIP64 and the second plainly, so the
// reader meets both kinds in one archive.
TEST(Zip, ReaderFollowsZip64RecordsOfOtherWriters) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no python3";
  TempRoot root;
  const std::string path = root.path("/other.zip");
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    with z.open('a/one.txt', 'w', force_zip64=True) as f: f.write(b'one' * 1000)\n"
      "    z.writestr('two.txt', b'two')\n";
  ASSERT_EQ(run_program({kPython, "-c", script, path}), 0);
  std::string bytes = qmo::test::read_file(path);
  std::vector<zip::entry> read;
  ASSERT_EQ(zip::read_archive(bytes, read), 0u);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "a/one.txt");
  EXPECT_EQ(read[0].content.size(), 3000u);
  EXPECT_EQ(read[1].content, "two");

  // Local headers with a ZIP64 field hold all ones in their 32-bit sizes, whatever the directory
  // holds: Python's forced ZIP64 without a data descriptor, and zip -fz.
  const std::string forced =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('a.txt', b'alpha' * 100)\n"
      "    z.writestr(zipfile.ZipInfo('b.txt'), b'bravo')\n"
      "    with z.open('c.txt', 'w', force_zip64=True) as f: f.write(b'charlie')\n";
  const std::string forced_path = root.path("/forced.zip");
  ASSERT_EQ(run_program({kPython, "-c", forced, forced_path}), 0);
  ASSERT_EQ(zip::read_archive(qmo::test::read_file(forced_path), read), 0u);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[2].content, "charlie");
  if (::access("/usr/bin/zip", X_OK) == 0) {
    root.write_file("/src/one.txt", std::string(3000, 'z'));
    root.write_file("/src/two.txt", "two");
    // sh receives the source folder as $0, so zip runs inside it and stores bare file names, with
    // ZIP64 records forced by -fz.
    ASSERT_EQ(run_program({"/bin/sh", "-c", "cd \"$0\" && zip -q -fz ../fz.zip one.txt two.txt", root.path("/src")}), 0);
    ASSERT_EQ(zip::read_archive(qmo::test::read_file(root.path("/fz.zip")), read), 0u);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].content, std::string(3000, 'z'));
    EXPECT_EQ(read[1].content, "two");
  }
}

// Each case overwrites one 8-byte field of a valid single-entry ZIP64 archive, and each must be
// refused with 1392.
TEST(Zip, DamagedZip64RecordsAreRefused) {
  TempRoot root;
  root.write_file("/a.txt", "content");
  std::string bytes;
  zip::package_options options;
  options.zip64 = true;
  zip::package_writer w(
      [&](std::string_view b) {
        bytes.append(b);
        return 0u;
      },
      options);
  ASSERT_EQ(w.add_file("a.txt", root.path("/a.txt")), 0u);
  ASSERT_EQ(w.close(), 0u);
  std::vector<zip::entry> read;
  ASSERT_EQ(zip::read_archive(bytes, read), 0u);

  // The offsets hold because the writer adds no comment: the 22-byte end record, the 20-byte
  // locator before it, and the 56-byte ZIP64 end record before that. The locator's +8 holds the
  // ZIP64 record's offset; the record has the count at +32, directory size at +40 and directory
  // offset at +48.
  const size_t locator = bytes.size() - 22 - 20;
  const size_t end64 = locator - 56;
  struct {
    const char* what;
    size_t at;
    uint64_t value;
  } cases[] = {
      {"locator beyond the archive", locator + 8, uint64_t{1} << 40},
      {"locator at the wrong place", locator + 8, end64 - 1},
      {"count larger than the directory", end64 + 32, uint64_t{1} << 40},
      {"directory offset beyond it", end64 + 48, uint64_t{1} << 62},
      {"directory size too large", end64 + 40, ~uint64_t{0} - 8},
  };
  for (const auto& c : cases) {
    std::string damaged = bytes;
    std::memcpy(damaged.data() + c.at, &c.value, 8);
    EXPECT_EQ(zip::read_archive(damaged, read), 1392u) << c.what;
  }
  // A local header offset in the ZIP64 field beyond the directory.
  std::string damaged = bytes;
  uint64_t cd_offset = 0;
  std::memcpy(&cd_offset, bytes.data() + end64 + 48, 8);
  const uint64_t far = ~uint64_t{0} - 10;
  // Inside the only central record: 46 bytes, the 5-byte name "a.txt", the 4-byte field header and
  // two 8-byte sizes lead to the 64-bit local header offset.
  std::memcpy(damaged.data() + cd_offset + 46 + 5 + 4 + 16, &far, 8);
  EXPECT_EQ(zip::read_archive(damaged, read), 1392u);
}

// ------------------------------------------------------------------------------------------------
// Deflating on several threads

namespace {

// Text that deflates well, like a log; varied enough that the deflater works for it.
std::string log_text(size_t n, unsigned seed) {
  static const char* const kWords[] = {"scan", "clean", "update", "queue", "worker", "timeout", "path=/var/tmp",
                                       "status=200", "verdict=ok", "pulse", "handle"};
  std::mt19937 gen(seed);
  std::vector<std::string> lines(512);
  for (std::string& line : lines) {
    line = "2025-03-01 08:00:" + std::to_string(gen() % 60) + " [INFO] ";
    for (unsigned k = 0, words = 3 + gen() % 8; k < words; ++k) line += std::string(kWords[gen() % 11]) + " ";
    line += std::to_string(gen()) + "\n";
  }
  std::string s;
  s.reserve(n + 200);
  while (s.size() < n) s += lines[gen() % lines.size()];
  s.resize(n);
  return s;
}

// zlib's level-6 output, header included, written into a buffer of compressBound size. It serves
// as data that has already been compressed.
std::string zlib_compressed(const std::string& in) {
  uLongf size = ::compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  EXPECT_EQ(::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                        static_cast<uLong>(in.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// name -> method, from the central directory of a plain archive without comment.
std::map<std::string, uint16_t> methods_of(const std::string& a) {
  std::map<std::string, uint16_t> out;
  const size_t end = a.size() - 22;
  size_t pos = get32(a, end + 16);
  // get32 reads four bytes and the cast keeps the low two, the 16-bit field on a little-endian
  // host. Each record is skipped by 46 plus its name, extra and comment lengths.
  const size_t count = static_cast<uint16_t>(get32(a, end + 8));
  for (size_t i = 0; i < count; ++i) {
    const uint16_t method = static_cast<uint16_t>(get32(a, pos + 10));
    const size_t name_len = static_cast<uint16_t>(get32(a, pos + 28));
    const size_t extra_len = static_cast<uint16_t>(get32(a, pos + 30));
    const size_t comment_len = static_cast<uint16_t>(get32(a, pos + 32));
    out[a.substr(pos + 46, name_len)] = method;
    pos += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

constexpr size_t kMiB = size_t{1} << 20;

}  // namespace

TEST(ZipChunks, PiecesDeflatedApartInflateAsOneStream) {
  // Pieces of every kind and size, each deflated on its own and laid one after another, must inflate
  // to the whole: the joints are where a stream would break.
  qmo::sys::zip::detail::chunk_deflater d;
  ASSERT_TRUE(d.ready());
  std::mt19937 gen(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string data;
    switch (round % 4) {
      case 0: data = random_bytes(gen() % 200000, round); break;
      case 1: data = log_text(gen() % 200000, round); break;
      case 2: data = std::string(gen() % 200000, '\0'); break;
      default: data = log_text(20000, round) + random_bytes(30000, round) + std::string(40000, 'z'); break;
    }
    // The first 20 rounds use pieces of 1 to 700 bytes, which makes many joints; later rounds use
    // pieces of up to 100000.
    const size_t piece = 1 + gen() % (round < 20 ? 700 : 100000);
    std::string joined;
    for (size_t off = 0;; off += piece) {
      // With empty data, off and n are 0 and last is true on the first call. Even an empty input
      // must therefore yield a nonzero final block.
      const size_t n = std::min(piece, data.size() - off);
      const bool last = off + n >= data.size();
      std::string out(d.bound(n), '\0');
      const size_t made = d.deflate(data.data() + off, n, last, out.data(), out.size());
      ASSERT_NE(made, 0u);
      joined.append(out, 0, made);
      if (last) break;
    }
    z_stream s {};
    ASSERT_EQ(::inflateInit2(&s, -MAX_WBITS), Z_OK);
    // One byte of spare room: a stream inflating to more than data would fill it and fail the
    // comparison, instead of stopping at the buffer's end.
    std::string back(data.size() + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(joined.data());
    s.avail_in = static_cast<uInt>(joined.size());
    s.next_out = reinterpret_cast<Bytef*>(back.data());
    s.avail_out = static_cast<uInt>(back.size());
    EXPECT_EQ(::inflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);  // nothing after the final block
    back.resize(back.size() - s.avail_out);
    ::inflateEnd(&s);
    EXPECT_TRUE(back == data) << "sizes " << back.size() << " " << data.size();
  }
}

class ZipParallel : public ::testing::Test {
 protected:
  struct source {
    std::string name;
    std::string content;
  };

  // Several entries larger than a chunk, joints at and around the chunk size, and small ones.
  void SetUp() override {
    sources_ = {
        {"logs/app.log", log_text(2 * kMiB + 12345, 1)},
        {"exact.txt", log_text(kMiB, 2)},
        {"one-more.txt", log_text(kMiB + 1, 3)},
        {"random.bin", random_bytes(kMiB + 7, 4)},
        {"mixed.dat", log_text(kMiB / 2, 5) + random_bytes(kMiB / 2, 6) + log_text(kMiB / 2, 7)},
        {"small.txt", "a few bytes"},
        {"empty.txt", ""},
        {"archive.gz", log_text(200000, 8)},
    };
    for (size_t i = 0; i < sources_.size(); ++i) root_.write_file("/src/" + std::to_string(i), sources_[i].content);
  }
  std::string path(size_t i) const { return root_.path("/src/" + std::to_string(i)); }

  // In batch mode, all items go through one add_files call and each must get 0; otherwise each
  // item is added alone. Close must succeed either way.
  std::string pack(zip::package_options options, bool batch) {
    std::string bytes;
    zip::package_writer w(
        [&](std::string_view b) {
          bytes.append(b);
          return 0u;
        },
        options);
    if (batch) {
      std::vector<zip::package_item> items;
      for (size_t i = 0; i < sources_.size(); ++i) items.push_back({sources_[i].name, path(i)});
      EXPECT_EQ(w.add_files(items), std::vector<uint32_t>(items.size(), 0u));
    } else {
      for (size_t i = 0; i < sources_.size(); ++i) EXPECT_EQ(w.add_file(sources_[i].name, path(i)), 0u) << i;
    }
    EXPECT_EQ(w.close(), 0u);
    return bytes;
  }

  TempRoot root_;
  std::vector<source> sources_;
};

TEST_F(ZipParallel, ManyThreadsWriteWhatOneThreadWrites) {
  zip::package_options one;
  one.threads = 1;
  // The one-thread, plain, unencrypted archive is the reference; only the many-thread archive
  // varies ZIP64 and password.
  const std::string single = pack(one, false);
  for (bool zip64 : {false, true}) {
    for (std::string password : {"", "wrelo!BintakMozzqa"}) {
      SCOPED_TRACE(std::string(zip64 ? "zip64" : "plain") + (password.empty() ? "" : " encrypted"));
      zip::package_options many;
      many.threads = 4;
      many.zip64 = zip64;
      many.password = password;
      const std::string parallel = pack(many, true);
      root_.write_file("/parallel.zip", parallel);
      root_.write_file("/single.zip", single);
      const std::string parallel_path = root_.path("/parallel.zip");
      if (!zip64 && password.empty()) {
        // Content, CRCs and methods alike (the reader checks every CRC).
        std::vector<zip::entry> a;
        std::vector<zip::entry> b;
        ASSERT_EQ(zip::read_archive(single, a), 0u);
        ASSERT_EQ(zip::read_archive(parallel, b), 0u);
        ASSERT_EQ(a.size(), sources_.size());
        ASSERT_EQ(b.size(), sources_.size());
        for (size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(b[i].name, sources_[i].name);
          EXPECT_TRUE(a[i].content == sources_[i].content) << a[i].name;
          EXPECT_TRUE(b[i].content == sources_[i].content) << b[i].name;
        }
        EXPECT_EQ(methods_of(single), methods_of(parallel));
      }
      // Python decrypts slowly; the encrypted forms are checked by unzip and 7z below.
      if (have_program(kPython) && password.empty()) {
        // Keeps name, size, CRC and method, and drops the flag and version fields, which differ
        // between ZIP64 and plain archives.
        auto content_fields = [](const std::string& listing) {
          std::string out;
          std::istringstream lines(listing);
          for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string name, size, crc, method;
            fields >> name >> size >> crc >> method;
            out += name + " " + size + " " + crc + " " + method + "\n";
          }
          return out;
        };
        EXPECT_EQ(content_fields(python_listing(parallel_path, password)),
                  content_fields(python_listing(root_.path("/single.zip"), "")));
      }
      if (have_program(kUnzip)) {
        std::vector<std::string> argv = {kUnzip, "-tq"};
        if (!password.empty()) argv.insert(argv.end(), {"-P", password});
        argv.push_back(parallel_path);
        std::string out;
        EXPECT_EQ(run_program(argv, &out), 0) << out;
      }
      if (have_program(k7z)) {
        std::vector<std::string> argv = {k7z, "t", "-bd", "-y"};
        if (!password.empty()) argv.push_back("-p" + password);
        argv.push_back(parallel_path);
        std::string out;
        EXPECT_EQ(run_program(argv, &out), 0) << out;
        EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
      }
    }
  }
}

// Random and already-compressed data are stored. Text anywhere in a file, or long zero runs around
// random bytes, keep deflate. 60000 random bytes are too few to be probed, and a stored name wins
// over the content.
TEST_F(ZipParallel, OnlyDataThatDoesNotCompressIsStored) {
  const std::string text = log_text(600000, 21);
  struct probe_case {
    const char* name;
    std::string content;
    uint16_t method;
  };
  const std::vector<probe_case> cases = {
      {"random.txt", random_bytes(600000, 22), 0},
      {"compressed.dat", zlib_compressed(log_text(2 * kMiB, 23)), 0},
      {"text.bin", text, 8},
      {"half-random.log", text + random_bytes(600000, 24), 8},
      {"zeros-then-random.dmp", std::string(300000, '\0') + random_bytes(100000, 25) + std::string(300000, '\0'), 8},
      {"small-random.txt", random_bytes(60000, 26), 8},  // too small to look at: the name decides
      {"text.tgz", text, 0},                            // the name rule comes first
  };
  std::string bytes;
  zip::package_writer w(
      [&](std::string_view b) {
        bytes.append(b);
        return 0u;
      },
      {});
  std::vector<zip::package_item> items;
  for (size_t i = 0; i < cases.size(); ++i) {
    root_.write_file("/probe/" + std::to_string(i), cases[i].content);
    items.push_back({cases[i].name, root_.path("/probe/" + std::to_string(i))});
  }
  ASSERT_EQ(w.add_files(items), std::vector<uint32_t>(items.size(), 0u));
  ASSERT_EQ(w.close(), 0u);
  const auto methods = methods_of(bytes);
  std::vector<zip::entry> read;
  ASSERT_EQ(zip::read_archive(bytes, read), 0u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // at() throws if the central directory lacks the name, which fails the test.
    EXPECT_EQ(methods.at(cases[i].name), cases[i].method);
    EXPECT_TRUE(read.at(i).content == cases[i].content);
  }
}

// Each item gets its own result, in input order. A bad name or a duplicate gives kZipBadArguments,
// a missing file or a folder source gives kZipCreateFailed, and the good items around them still
// land. After close, every item of another batch gets kZipEnded.
TEST_F(ZipParallel, BatchGivesEachItemItsOwnResult) {
  std::string bytes;
  zip::package_writer w(
      [&](std::string_view b) {
        bytes.append(b);
        return 0u;
      },
      {});
  const std::vector<zip::package_item> items = {
      {"a/one.txt", path(5)},
      {"../escape.txt", path(5)},
      {"missing.txt", root_.path("/src/none")},
      {"a/one.txt", path(6)},         // given twice in the batch
      {"a", path(6)},                 // the folder of an entry before it
      {"folder.txt", root_.path("/src")},
      {"logs/app.log", path(0)},
  };
  EXPECT_EQ(w.add_files(items), (std::vector<uint32_t>{0, zip::kZipBadArguments, zip::kZipCreateFailed,
                                                       zip::kZipBadArguments, zip::kZipBadArguments,
                                                       zip::kZipCreateFailed, 0}));
  // Names accepted by the batch also bar later single adds.
  EXPECT_EQ(w.add_file("a/one.txt", path(5)), zip::kZipBadArguments);  // and after the batch
  ASSERT_EQ(w.close(), 0u);
  std::vector<zip::entry> read;
  ASSERT_EQ(zip::read_archive(bytes, read), 0u);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].name, "logs/app.log");
  EXPECT_TRUE(read[1].content == sources_[0].content);
  EXPECT_EQ(w.add_files(items), std::vector<uint32_t>(items.size(), zip::kZipEnded));
}

// Rounds vary the threads (2 to 4), use ZIP64 on odd rounds and a password on rounds 3, 7 and 11,
// and cancel after up to 150 ms. The results must be a run of zeros followed by nothing but
// kZipCancelled, and entries() must equal that run's length.
TEST_F(ZipParallel, CancelAtAnyMomentLeavesAValidArchiveOfTheCompletedEntries) {
  std::mt19937 gen(17);
  std::vector<zip::package_item> items;
  for (size_t i = 0; i < sources_.size(); ++i) items.push_back({sources_[i].name, path(i)});
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> cancel{false};
    std::string bytes;
    zip::package_options options;
    options.cancel = &cancel;
    options.threads = 2 + round % 3;
    options.zip64 = round % 2 == 1;
    options.password = round % 4 == 3 ? "pw" : "";
    zip::package_writer w(
        [&](std::string_view b) {
          bytes.append(b);
          return 0u;
        },
        options);
    const auto delay = std::chrono::microseconds(gen() % 150000);
    std::thread canceller([&] {
      std::this_thread::sleep_for(delay);
      cancel = true;
    });
    const std::vector<uint32_t> results = w.add_files(items);
    canceller.join();
    ASSERT_EQ(w.close(), 0u);
    // Completed entries come first; from the first cancelled one on, every item is cancelled.
    size_t added = 0;
    while (added < results.size() && results[added] == 0) ++added;
    for (size_t i = added; i < results.size(); ++i) EXPECT_EQ(results[i], zip::kZipCancelled) << i;
    EXPECT_EQ(w.entries(), added);
    // read_archive refuses encrypted archives, so content is compared only in the unencrypted
    // rounds.
    if (options.password.empty()) {
      std::vector<zip::entry> read;
      ASSERT_EQ(zip::read_archive(bytes, read), 0u);
      ASSERT_EQ(read.size(), added);
      for (size_t k = 0; k < added; ++k) EXPECT_TRUE(read[k].content == sources_[k].content) << k;
    }
    // Rounds 0 to 3 include the encrypted round 3, so unzip gets the password every time.
    if (round < 4 && have_program(kUnzip) && added > 0) {
      root_.write_file("/cancelled.zip", bytes);
      std::string out;
      EXPECT_EQ(run_program({kUnzip, "-tq", "-P", "pw", root_.path("/cancelled.zip")}, &out), 0) << out;
    }
  }
}
