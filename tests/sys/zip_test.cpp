#include "sys/zip.h"

#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zip = qmo::sys::zip;

namespace {

struct named {
  std::string name;
  std::string content;
};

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
  size_t end = a.size() - 22;
  size_t central = get32(a, end + 16);
  for (size_t k = 0; k < i; ++k) {
    central += 46 + static_cast<uint8_t>(a[central + 28]) + (static_cast<uint8_t>(a[central + 29]) << 8);
  }
  return {get32(a, central + 42), central};
}

// Writes a 16-bit field into both headers of entry i (local offset, central offset).
void patch16(std::string& a, size_t i, size_t local_at, size_t central_at, uint16_t v) {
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
  std::string comment(300, 'c');
  comment.replace(100, 4, "PK\x05\x06");  // a false end signature inside the comment
  put16(a, a.size() - 2, static_cast<uint16_t>(comment.size()));
  a += comment;
  std::vector<zip::entry> out;
  ASSERT_EQ(zip::read_archive(a, out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "alpha");
}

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
  zip::writer w([&](std::string_view) { return ++calls == 2 ? 112u : 0u; });
  EXPECT_EQ(w.add("a", "alpha"), 112u);
  EXPECT_EQ(w.add("b", "beta"), 112u);
  EXPECT_EQ(w.finish(), 112u);
}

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
  struct damage {
    const char* what;
    void (*apply)(std::string&);
  };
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
      {"dot part", [](std::string& a) { rename_entry(a, 1, "./ab"); }},
      {"NUL in name", [](std::string& a) { rename_entry(a, 1, std::string("a\0bc", 4)); }},
      {"duplicate name", [](std::string& a) { rename_entry(a, 2, "AAAA"); }},
      {"duplicate after separator folding", [](std::string& a) {
         rename_entry(a, 1, "x/yz");
         rename_entry(a, 2, "x\\yz");
       }},
      {"file used as folder", [](std::string& a) {
         a = make_archive({{"ab", "file"}, {"ab_c", "below it"}});
         rename_entry(a, 1, "ab/c");
       }},
      {"folder entry over a file", [](std::string& a) {
         a = make_archive({{"abc", "file"}, {"abc_", ""}});
         rename_entry(a, 1, "abc/");
       }},
      {"encrypted flag", [](std::string& a) { patch16(a, 1, 6, 8, 0x0801); }},
      {"encrypted only in the local header", [](std::string& a) { put16(a, headers_of(a, 1).local + 6, 0x0801); }},
      {"unsupported method", [](std::string& a) { patch16(a, 1, 8, 10, 12); }},
      {"declared size bomb", [](std::string& a) { patch32(a, 1, 22, 24, 0x7FFFFFFF); }},
      {"declared size too small", [](std::string& a) { patch32(a, 1, 22, 24, 1000); }},
      {"local header disagrees", [](std::string& a) { put32(a, headers_of(a, 1).local + 18, 5); }},
      {"local offset outside", [](std::string& a) { put32(a, headers_of(a, 1).central + 42, 0x7FFFFFF0); }},
      {"directory offset outside", [](std::string& a) { put32(a, a.size() - 6, 0x7FFFFFF0); }},
      {"entry count too high", [](std::string& a) {
         put16(a, a.size() - 12, 4);
         put16(a, a.size() - 14, 4);
       }},
      {"multi-disk", [](std::string& a) { put16(a, a.size() - 18, 1); }},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = valid;
    c.apply(a);
    std::vector<zip::entry> out = {{"stale", "stale", false}};
    EXPECT_EQ(zip::read_archive(a, out), 1392u);
    EXPECT_TRUE(out.empty());
  }
}

TEST(Zip, TotalContentIsBounded) {
  // Each entry is within the bound, all together are not: refused on the declared sizes.
  std::string a = make_archive({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}});
  std::vector<zip::entry> out;
  EXPECT_EQ(zip::read_archive(a, out, 1200), 0u);
  EXPECT_EQ(zip::read_archive(a, out, 1199), 1392u);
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
