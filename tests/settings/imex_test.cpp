// Settings packages in a sandbox installation: the real engine loader's archives, real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/settings_access.h"
#include "base/text.h"
#include "common/test_support.h"
#include "pelbase/imex.h"
#include "pelbase/password.h"
#include "pelbase/product.h"
#include "qmoCmnBS/qmoCmnBS.h"
#include "settings/imex.h"
#include "settings/password_store.h"
#include "sys/files/lock_file.h"
#include "sys/registry/registry_store.h"
#include "sys/archive/zip.h"

namespace fs = std::filesystem;
namespace reg = qmo::sys::reg;

namespace {

// Same sandbox folders as the factory-reset tests: data files, and the program's setup folder
// below the temporary root.
constexpr const char* kData = "/var/lib/Norve Software/Norve";
constexpr const char* kProgram = "/opt/Norve Software/Norve";

// Builds an item mask from bit numbers. For example, bits({0, 1, 9, 14, 20}) = 1 + 2 + 512 + 16384
// + 1048576 = 0x104203.
uint32_t bits(std::initializer_list<int> items) {
  uint32_t mask = 0;
  for (int i : items) mask |= 1u << i;
  return mask;
}

class ImexTest : public ::testing::Test {
 protected:
  // The sandbox program folder is registered before the common library's init, which computes the
  // product folders from it. The user files give the items used below something to carry: the main
  // file, the file-system, web and anti-spam files, a sender list, the firewall pair, and a proxy
  // file that lives outside the data folder.
  void SetUp() override {
    ASSERT_EQ(reg::write_value(reg::hive::local_machine, u"SOFTWARE\\Norve Software\\Norve", u"ProgramFolder",
                               reg::value::sz(qmo::to_wide(root_.path(kProgram)))),
              0u);
    ASSERT_EQ(cmnbInit(false), 0);
    ASSERT_EQ(cmnbFree(0), 0);
    write(data("norve5.ini"), "[Common]\nUserChoice=7\n");
    write(data("FileSystemShield.ini"), "[FS]\nHeuristics=3\n");
    write(data("WebShield.ini"), "[Web]\nBlock=1\n");
    write(data("AntiSpamShield.ini"), "[Spam]\nLevel=2\n");
    write(data("Spamconf/approvedsenders"), "friend@example.invalid\n");
    write(data("fw/rules.xml"), "<rules/>");
    write(data("fw/config.xml"), "<config/>");
    write(program("setup/Proxy.ini"), "[Proxy]\nHost=proxy.example.invalid\n");
  }
  static std::string data(const std::string& name) { return std::string(kData) + "/" + name; }
  static std::string program(const std::string& name) { return std::string(kProgram) + "/" + name; }
  // Paths given to these helpers are below the sandbox root. wide() converts the sandboxed path to
  // UTF-16, because the package functions take wide strings.
  void write(const std::string& below_root, const std::string& content) const { root_.write_file(below_root, content); }
  std::string read(const std::string& below_root) const { return qmo::test::read_file(root_.path(below_root)); }
  bool exists(const std::string& below_root) const { return fs::exists(root_.path(below_root)); }
  std::u16string wide(const std::string& below_root) const { return qmo::to_wide(root_.path(below_root)); }

  // Every test writes and reads the same package path, /packages/settings.pkg. The version
  // argument defaults to 7.
  int32_t export_package(uint32_t mask, uint32_t version = 7) {
    return basImexExportSettings(wide("/packages/settings.pkg").c_str(), mask, version);
  }
  // Fills mask with the items the package reports and product with its product number. The target
  // defaults to /unpacked.
  int32_t unpack(uint32_t& mask, int32_t& product, const std::string& target = "/unpacked") {
    return basImexUnpackPackage(wide("/packages/settings.pkg").c_str(), wide(target).c_str(), &mask, &product);
  }

  qmo::test::TempRoot root_;
};

TEST_F(ImexTest, ExportedItemsComeBackOnImport) {
  // The mask is 0x104203, covering the main file, the file-system item and the firewall item among
  // others.
  const uint32_t mask = bits({0, 1, 9, 14, 20});
  ASSERT_EQ(export_package(mask), 0);
  EXPECT_TRUE(exists("/packages/settings.pkg"));
  EXPECT_FALSE(exists(data("settings.manifest"))) << "the manifest travels only in the package";
  EXPECT_FALSE(exists(data("tmp_proxy.ini")));

  // The user changes and removes things after the export.
  write(data("norve5.ini"), "[Common]\nUserChoice=1\n");
  write(data("fw/rules.xml"), "<rules changed/>");
  fs::remove(root_.path(data("FileSystemShield.ini")));
  write(data("Spamconf/blockedsenders"), "made after the export\n");
  write(program("setup/Proxy.ini"), "[Proxy]\nHost=other\n");

  uint32_t found = 0;
  int32_t product = 0;
  ASSERT_EQ(unpack(found, product), 0);
  // The reported mask matches the exported one because each of these items had files at export
  // time.
  EXPECT_EQ(found, mask);
  EXPECT_EQ(product, static_cast<int32_t>(basProductInfo())) << "this installation's edition";
  EXPECT_TRUE(exists("/unpacked/settings.manifest"));
  EXPECT_EQ(read("/unpacked/fw/rules.xml"), "<rules/>");

  // Import with the same mask returns each changed file to its exported content and deletes files
  // that were absent at export.
  ASSERT_EQ(basImexImportSettings(wide("/unpacked").c_str(), mask), 0);
  EXPECT_EQ(read(data("norve5.ini")), "[Common]\nUserChoice=7\n");
  EXPECT_EQ(read(data("FileSystemShield.ini")), "[FS]\nHeuristics=3\n");
  EXPECT_EQ(read(data("fw/rules.xml")), "<rules/>");
  EXPECT_EQ(read(data("Spamconf/approvedsenders")), "friend@example.invalid\n");
  EXPECT_FALSE(exists(data("Spamconf/blockedsenders"))) << "absent at export, so absent after import";
  EXPECT_EQ(read(program("setup/Proxy.ini")), "[Proxy]\nHost=proxy.example.invalid\n");
  EXPECT_FALSE(exists(data("tmp_proxy.ini")));
  EXPECT_FALSE(exists("/unpacked/fw/rules.xml")) << "restored files leave the unpacked folder";
  // Writers lock files in the lock folder, and a finished transfer leaves no lock anywhere.
  for (const auto& e : fs::recursive_directory_iterator(root_.path()))
    EXPECT_NE(e.path().extension(), ".lock") << e.path();
  // Also checks the lock paths of the files the transfer wrote, including the proxy file outside
  // the data folder.
  for (const char* file : {"tmp_proxy.ini", "norve5.ini"})
    EXPECT_FALSE(fs::exists(qmo::sys::lock_file::lock_path_for(root_.path(data(file))))) << file;
  EXPECT_FALSE(fs::exists(qmo::sys::lock_file::lock_path_for(root_.path(program("setup/Proxy.ini")))));
}

// Importing with every item selected (the host's mask 0x3FEFFFF) a package that carries no proxy
// settings keeps the installed ones, and a stale copy left in the data folder is no package's.
TEST_F(ImexTest, InstalledProxyIsReplacedOnlyByOneThePackageCarries) {
  // Only item 1 is packed, so the package carries no proxy file.
  ASSERT_EQ(export_package(bits({1})), 0);
  uint32_t found = 0;
  int32_t product = 0;
  ASSERT_EQ(unpack(found, product), 0);
  ASSERT_EQ(found, bits({1}));
  // A leftover in the data folder that the import must neither use nor keep.
  write(data("tmp_proxy.ini"), "[Proxy]\nHost=stale\n");
  // 0x3FEFFFF is bits 0 to 25 with bit 16 clear, the bit the mask tests call the reserved item.
  ASSERT_EQ(basImexImportSettings(wide("/unpacked").c_str(), 0x3FEFFFF), 0);
  EXPECT_EQ(read(program("setup/Proxy.ini")), "[Proxy]\nHost=proxy.example.invalid\n");
  EXPECT_FALSE(exists(data("tmp_proxy.ini")));
  EXPECT_EQ(read(data("FileSystemShield.ini")), "[FS]\nHeuristics=3\n");
}

TEST_F(ImexTest, MasksChooseWhatTravels) {
  // Each case pairs the exported mask with the mask that unpack must report.
  struct mask_case {
    const char* what;
    uint32_t exported;
    uint32_t reported;
  };
  const mask_case cases[] = {
      {"nothing: only the manifest", 0, 0},
      {"two items", bits({1, 14}), bits({1, 14})},
      {"two items sharing one file", bits({3, 12}), bits({3, 12})},
      {"the reserved item and bits above the table", bits({16, 26, 31}), 0},
      {"a mark without files is not reported", bits({23}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case clears the previous case's files first, because unpack needs an empty target
    // folder.
    fs::remove_all(root_.path("/unpacked"));
    ASSERT_EQ(export_package(c.exported), 0);
    // found starts with all bits set, so a reported 0 shows that unpack actually wrote the mask.
    uint32_t found = 0xFFFFFFFF;
    int32_t product = 0;
    ASSERT_EQ(unpack(found, product), 0);
    EXPECT_EQ(found, c.reported);
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_.path("/unpacked")))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root_.path("/unpacked")).string());
    std::sort(files.begin(), files.end());
    // The manifest is always packed; the other files follow from the bits. Bit 1 adds
    // FileSystemShield.ini, bit 3 adds WebShield.ini and bit 14 adds the firewall pair. For
    // bits({3, 12}) the list holds WebShield.ini once, while the reported mask still keeps both
    // bits.
    std::vector<std::string> expected{"settings.manifest"};
    if (c.exported & bits({1})) expected.push_back("FileSystemShield.ini");
    if (c.exported & bits({3})) expected.push_back("WebShield.ini");
    if (c.exported & bits({14})) expected.insert(expected.end(), {"fw/config.xml", "fw/rules.xml"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);
  }
}

TEST_F(ImexTest, ManifestOnlySaysWhichItemsThePackageHolds) {
  // Whatever a manifest lists for an item, the item restores the files of its own row: nothing
  // outside the data folder, and no file of an item that was not chosen (here the password store).
  write(data("qmoResp.dat"), std::string(20, '\x11'));
  write("/outside.ini", "[Outside]\nKept=1\n");
  // Manifest values that leave the data folder, use parent or empty components, or name another
  // item's file. Each case checks that only the chosen item's own file is restored.
  const char* lists[] = {"..\\..\\..\\..\\outside.ini", "/etc/passwd", "fw\\..\\..\\x", "a\\\\b", "qmoResp.dat",
                         "FileSystemShield.ini:qmoResp.dat"};
  for (const char* list : lists) {
    SCOPED_TRACE(list);
    fs::remove_all(root_.path("/hostile"));
    write("/hostile/settings.manifest", std::string("[Settings]\nFileSystemShield=") + list + "\n");
    write("/hostile/FileSystemShield.ini", "[FS]\nHeuristics=0\n");
    write("/hostile/qmoResp.dat", std::string(20, '\x22'));
    EXPECT_EQ(basImexImportSettings(wide("/hostile").c_str(), bits({1})), 0);
    EXPECT_EQ(read(data("FileSystemShield.ini")), "[FS]\nHeuristics=0\n") << "the item's own file";
    EXPECT_EQ(read(data("qmoResp.dat")), std::string(20, '\x11')) << "not an item that was chosen";
    EXPECT_EQ(read("/outside.ini"), "[Outside]\nKept=1\n");
    // Restores the installed value so that the next case's import shows up as a change.
    write(data("FileSystemShield.ini"), "[FS]\nHeuristics=3\n");
  }
}

TEST_F(ImexTest, ImportChecksEveryFileBeforeTheFirstChange) {
  // The first file of the plan is fine; a later one is not, so the import must change nothing.
  const std::string good_main = "[Common]\nUserChoice=9\n";
  // plant damages the source folder after the good files are in place. The lambdas capture
  // nothing, so they convert to this function pointer.
  struct bad_case {
    const char* what;
    void (*plant)(const qmo::test::TempRoot& root);
    int32_t code;
  };
  const bad_case cases[] = {
      {"a link to a file outside",
       [](const qmo::test::TempRoot& root) {
         root.write_file("/secret", "[Secret]\nShadow=1\n");
         fs::create_symlink(root.path("/secret"), root.path("/hostile/fw/rules.xml"));
       },
       1921},
      {"a linked folder",
       [](const qmo::test::TempRoot& root) {
         root.write_file("/elsewhere/rules.xml", "<rules planted/>");
         fs::remove_all(root.path("/hostile/fw"));
         fs::create_directory_symlink(root.path("/elsewhere"), root.path("/hostile/fw"));
       },
       1921},
      {"a folder in a file's place",
       [](const qmo::test::TempRoot& root) { fs::create_directories(root.path("/hostile/fw/rules.xml")); }, 5},
      {"a damaged INI file",
       [](const qmo::test::TempRoot& root) { root.write_file("/hostile/FileSystemShield.ini", "bad \xff byte"); },
       1392},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.path("/hostile"));
    // The manifest names three items to match mask bits 0, 1 and 14. The main file comes first and
    // is valid, so any change in the data folder would mean it was processed before the bad file
    // was found.
    write("/hostile/settings.manifest", "[Settings]\nScan_Tasks=x\nFileSystemShield=x\nFirewall=x\n");
    write("/hostile/norve5.ini", good_main);
    write("/hostile/FileSystemShield.ini", "[FS]\nHeuristics=1\n");
    fs::create_directories(root_.path("/hostile/fw"));
    c.plant(root_);
    // The return code identifies each case's failure, and the checks below require every data file
    // to be unchanged.
    EXPECT_EQ(basImexImportSettings(wide("/hostile").c_str(), bits({0, 1, 14})), c.code);
    EXPECT_EQ(read(data("norve5.ini")), "[Common]\nUserChoice=7\n");
    EXPECT_EQ(read(data("FileSystemShield.ini")), "[FS]\nHeuristics=3\n");
    EXPECT_EQ(read(data("fw/rules.xml")), "<rules/>");
    EXPECT_TRUE(exists(data("fw/config.xml"))) << "nothing deleted either";
    // Source files must not be moved or deleted before every check has passed.
    EXPECT_EQ(read("/hostile/norve5.ini"), good_main) << "the source stays until the import is done";
  }
}

TEST_F(ImexTest, UnpackWritesOnlyWhatTheItemTableNames) {
  std::string package;
  // The writer's sink appends each chunk to package in order and returns 0 for every chunk.
  qmo::sys::zip::writer w([&](std::string_view b) {
    package.append(b);
    return 0u;
  });
  ASSERT_EQ(w.add("settings.manifest", "[Settings]\nFileSystemShield=FileSystemShield.ini\n"), 0u);
  ASSERT_EQ(w.add("FileSystemShield.ini", "[FS]\nHeuristics=1\n"), 0u);
  // No item's row names this entry, so it must not appear in the target.
  ASSERT_EQ(w.add("extra/payload.so", "not a setting"), 0u);
  // The manifest does not list this file, but the firewall item's row names it, so it is unpacked.
  // The reported mask still holds only bit 1, the manifest's item.
  ASSERT_EQ(w.add("fw/rules.xml", "<rules/>"), 0u);
  ASSERT_EQ(w.finish(), 0u);
  write("/packages/settings.pkg", package);
  uint32_t found = 0;
  int32_t product = 0;
  ASSERT_EQ(unpack(found, product), 0);
  EXPECT_EQ(found, bits({1}));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root_.path("/unpacked")))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root_.path("/unpacked")).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FileSystemShield.ini", "fw/rules.xml", "settings.manifest"}));
}

TEST_F(ImexTest, FailingUnpackLeavesTheTargetAsItWas) {
  ASSERT_EQ(export_package(bits({0, 1, 14})), 0);
  // Keeps the intact package so the second half can restore it.
  const std::string valid = read("/packages/settings.pkg");
  std::string package = valid;
  // Damage the last entry's content: the first ones check out and would have been written.
  package[package.rfind("PK\x01\x02") - 3] ^= 0x40;
  write("/packages/settings.pkg", package);
  uint32_t found = 0;
  int32_t product = 0;
  // The failure comes after earlier entries were read, yet the target must stay empty.
  EXPECT_EQ(unpack(found, product), 1392);
  EXPECT_TRUE(fs::is_empty(root_.path("/unpacked")));
  // A folder that holds anything is refused before the package is read: files of an earlier package
  // left there would be imported as this one's.
  write("/packages/settings.pkg", valid);
  write("/unpacked/own.txt", "the folder's own file");
  // A non-empty target gives 145. Only the folder's own file remains, and no folder whose name
  // contains "unpack." is left at the sandbox root.
  EXPECT_EQ(unpack(found, product), 145);
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root_.path("/unpacked")))
    names.push_back(fs::relative(e.path(), root_.path("/unpacked")).string());
  EXPECT_EQ(names, std::vector<std::string>{"own.txt"});
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(root_.path("/"))) beside.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(beside.begin(), beside.end(), [](const std::string& n) { return n.find("unpack.") != std::string::npos; }), 0)
      << "no staging folder is left";
}

// Packages as other writers make them, and what is not a settings package at all: either the package
// appears in the target whole, or the target stays empty and the code says why.
TEST_F(ImexTest, PackagesOfOtherWritersUnpackWholeOrNotAtAll) {
  // Builds a package in memory from pairs of names and contents, failing the test on any writer
  // error.
  auto zipped = [](std::initializer_list<std::pair<const char*, std::string>> entries) {
    std::string package;
    qmo::sys::zip::writer w([&](std::string_view b) {
      package.append(b);
      return 0u;
    });
    for (const auto& [name, content] : entries) EXPECT_EQ(w.add(name, content), 0u) << name;
    EXPECT_EQ(w.finish(), 0u);
    return package;
  };
  const std::string manifest = "[Settings]\nFileSystemShield=FileSystemShield.ini\n";
  // "settings.manifestX" and "settings.manifest/" are both 18 characters, so swapping them keeps
  // every offset and length in the archive valid. find hits the local header's name and rfind hits
  // the central directory's, so both copies name a folder entry.
  std::string folder_manifest = zipped({{"settings.manifestX", ""}, {"FileSystemShield.ini", "[FS]\n"}});
  folder_manifest.replace(folder_manifest.find("settings.manifestX"), 18, "settings.manifest/");
  folder_manifest.replace(folder_manifest.rfind("settings.manifestX"), 18, "settings.manifest/");
  struct package_case {
    const char* what;
    std::string bytes;
    int32_t code;
  };
  // Every case but the last must fail and leave the target empty. The last one differs from the
  // item table only in letter case and must unpack.
  const package_case cases[] = {
      {"no manifest", zipped({{"FileSystemShield.ini", "[FS]\n"}}), 13},
      {"a folder named like the manifest", folder_manifest, 13},
      {"a manifest that is no INI file", zipped({{"settings.manifest", "bad \xff byte"}, {"FileSystemShield.ini", "[FS]\n"}}), 1392},
      {"one file twice in two cases", zipped({{"settings.manifest", manifest}, {"FileSystemShield.ini", "[FS]\n"},
                                               {"filesystemshield.ini", "[FS]\n"}}), 1392},
      {"another letter case", zipped({{"Settings.Manifest", manifest}, {"filesystemshield.INI", "[FS]\nHeuristics=5\n"}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.path("/unpacked"));
    write("/packages/settings.pkg", c.bytes);
    uint32_t found = 0;
    int32_t product = 0;
    EXPECT_EQ(unpack(found, product), c.code);
    // On failure the target must be empty, and there is nothing to import.
    if (c.code != 0) {
      EXPECT_TRUE(fs::is_empty(root_.path("/unpacked")));
      continue;
    }
    EXPECT_EQ(found, bits({1}));
    // The package's files take the item table's spelling, and import restores them: a file the
    // package carries is never taken for absent and deleted.
    EXPECT_EQ(read("/unpacked/FileSystemShield.ini"), "[FS]\nHeuristics=5\n");
    EXPECT_EQ(basImexImportSettings(wide("/unpacked").c_str(), bits({1})), 0);
    EXPECT_EQ(read(data("FileSystemShield.ini")), "[FS]\nHeuristics=5\n");
  }
}

// Packages made by the archivers of this system from a folder holding a manifest and one item's file.
TEST_F(ImexTest, PackagesMadeByOtherArchivers) {
  // Large enough that every archiver compresses it rather than storing it.
  std::string shield = "[FS]\nHeuristics=6\n";
  // 200 lines of 38 characters each bring the file to about 7.6 KB.
  for (int i = 0; i < 200; ++i) shield += "; a comment line that compresses well\n";
  write("/src/settings.manifest", "[Settings]\nFileSystemShield=FileSystemShield.ini\n");
  write("/src/FileSystemShield.ini", shield);
  struct maker {
    const char* what;
    const char* program;
    std::string script;  // run with sh in the source folder; $1 is the package
    int32_t code;
  };
  // Each maker is a shell line run in /src. Code 0 means the package must unpack whole; 50 means
  // unpack refuses it (BZip2 compression, or password encryption) and leaves the target empty.
  const maker makers[] = {
      {"Python, forced ZIP64", "/usr/bin/python3",
       "python3 -c \"import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "  for n in ('settings.manifest', 'FileSystemShield.ini'):\n"
       "    with open(n, 'rb') as s, z.open(n, 'w', force_zip64=True) as d: d.write(s.read())\n\" \"$1\"",
       0},
      {"zip -fz", "/usr/bin/zip", "zip -q -fz \"$1\" settings.manifest FileSystemShield.ini", 0},
      {"bsdtar, names with ./", "/usr/bin/bsdtar", "bsdtar --format zip -cf \"$1\" .", 0},
      {"7-Zip deflate", "/usr/bin/7z", "7z a -tzip -bd -y \"$1\" settings.manifest FileSystemShield.ini >/dev/null", 0},
      {"7-Zip BZip2", "/usr/bin/7z", "7z a -tzip -mm=BZip2 -bd -y \"$1\" settings.manifest FileSystemShield.ini >/dev/null", 50},
      {"zip with a password", "/usr/bin/zip", "zip -q -P secret \"$1\" settings.manifest FileSystemShield.ini", 50},
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.what);
    // Makers whose program is not installed are skipped, so the loop passes on a system that has
    // none of them.
    if (!fs::exists(m.program)) continue;
    fs::remove_all(root_.path("/unpacked"));
    // The old package is removed first because zip and 7z add to an existing archive instead of
    // replacing it.
    fs::remove(root_.path("/packages/settings.pkg"));
    fs::create_directories(root_.path("/packages"));
    // With sh -c, the word after the script becomes $0 and the next one becomes $1. So cd goes to
    // /src, and $1 is the package path.
    ASSERT_EQ(qmo::test::run_program({"/bin/sh", "-c", "cd \"$0\" && " + m.script, root_.path("/src"),
                                      root_.path("/packages/settings.pkg")}),
              0);
    uint32_t found = 0;
    int32_t product = 0;
    EXPECT_EQ(unpack(found, product), m.code);
    if (m.code == 0) {
      EXPECT_EQ(found, bits({1}));
      EXPECT_EQ(read("/unpacked/FileSystemShield.ini"), shield);
    } else {
      EXPECT_TRUE(fs::is_empty(root_.path("/unpacked")));
    }
  }
  // Over the package bound, a setting.
  ASSERT_EQ(qmo::test::run_program({"/bin/sh", "-c", "cd \"$0\" && rm -f \"$1\" && zip -q \"$1\" settings.manifest FileSystemShield.ini",
                                    root_.path("/src"), root_.path("/packages/settings.pkg")}),
            0);
  // Through the settings module, which sees its own write at once (a write past it shows only
  // when it next looks at the file's stamp).
  ASSERT_EQ(qmo::settings::write_int(qmo::settings::NorvePropertyPath(qmo::settings_access::settings, u"Common",
                                                                      u"MaxSettingsPackageSize"),
                                     20),
            0u);
  fs::remove_all(root_.path("/unpacked"));
  uint32_t found = 0;
  int32_t product = 0;
  // With the bound set to 20, a package of the kind that unpacked above is now refused with 223.
  EXPECT_EQ(unpack(found, product), 223);
}

TEST_F(ImexTest, ImportUsesTheUnpackNameRule) {
  // A folder unpacked by hand or by an older version, with the archive's spelling.
  write("/hand/settings.manifest", "[Settings]\nFileSystemShield=x\nFirewall=x\n");
  // Both names, including the folder FW, differ from the item table only in letter case, and
  // import still finds them.
  write("/hand/FILESYSTEMSHIELD.ini", "[FS]\nHeuristics=8\n");
  write("/hand/FW/Rules.XML", "<rules from the package/>");
  ASSERT_EQ(basImexImportSettings(wide("/hand").c_str(), bits({1, 14})), 0);
  EXPECT_EQ(read(data("FileSystemShield.ini")), "[FS]\nHeuristics=8\n");
  EXPECT_EQ(read(data("fw/rules.xml")), "<rules from the package/>");
  EXPECT_FALSE(exists(data("fw/config.xml"))) << "absent from the package, so absent after import";
}

TEST_F(ImexTest, PasswordStoreIsReleasedAroundTheTransferAndKeptAsItWas) {
  // Opens the store and sets a password so that item 15 has a real store file to export.
  ASSERT_EQ(basResPwdOpen(), 0);
  ASSERT_EQ(basResPwdSet(u"secret"), 0);
  ASSERT_EQ(export_package(bits({15})), 0);
  EXPECT_EQ(qmo::settings::the_password_store().open_count(), 1u) << "opened again after the export";
  uint32_t found = 0;
  int32_t product = 0;
  ASSERT_EQ(unpack(found, product), 0);
  EXPECT_EQ(found, bits({15}));
  // Deleting the password makes the check after import depend on the imported file.
  ASSERT_EQ(basResPwdDeletePassword(), 0);
  ASSERT_EQ(basImexImportSettings(wide("/unpacked").c_str(), bits({15})), 0);
  EXPECT_EQ(qmo::settings::the_password_store().open_count(), 1u);
  EXPECT_EQ(basResPwdCheck(u"secret"), 1) << "the imported file is the store's file now";
  basResPwdClose();

  // A process that did not hold the store open does not find it open afterwards.
  ASSERT_EQ(export_package(bits({15})), 0);
  EXPECT_EQ(qmo::settings::the_password_store().open_count(), 0u);
}

TEST_F(ImexTest, BadArgumentsAndMissingPackages) {
  uint32_t mask = 0;
  int32_t product = 0;
  // Each null pointer argument gives 87.
  EXPECT_EQ(basImexExportSettings(nullptr, 1, 0), 87);
  EXPECT_EQ(basImexUnpackPackage(nullptr, wide("/u").c_str(), &mask, &product), 87);
  EXPECT_EQ(basImexUnpackPackage(wide("/p").c_str(), wide("/u").c_str(), nullptr, &product), 87);
  EXPECT_EQ(basImexImportSettings(nullptr, 1), 87);
  // Even with no package to read, unpack sets product, here to -1.
  EXPECT_EQ(unpack(mask, product), 2) << "no package there";
  EXPECT_EQ(product, -1);

  write("/packages/settings.pkg", "not an archive at all");
  // A file that is not an archive gives 1392 and leaves the new target /damaged empty.
  EXPECT_EQ(unpack(mask, product, "/damaged"), 1392);
  EXPECT_TRUE(fs::is_empty(root_.path("/damaged"))) << "nothing unpacked";
}

TEST(ImexItemsTest, ListsAndProductNumbers) {
  std::vector<std::u16string> paths;
  // Items are separated by ':'. The second call adds only fw\c.xml: "a.INI" matches "A.ini"
  // ignoring case, so the first spelling stays, and the empty item between "::" is skipped.
  EXPECT_TRUE(qmo::settings::add_item_paths(u"A.ini:fw\\b.xml", paths));
  EXPECT_TRUE(qmo::settings::add_item_paths(u"a.INI::fw\\c.xml", paths));
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"A.ini", u"fw\\b.xml", u"fw\\c.xml"}));
  // Each of these lists is rejected, for example for a ".." or "." component, a start with a
  // separator, or a doubled separator.
  for (std::u16string_view bad : {u"..", u"x\\..\\y", u"\\abs", u"/abs", u"a\\.\\b", u"a//b"}) {
    std::vector<std::u16string> p;
    EXPECT_FALSE(qmo::settings::add_item_paths(bad, p)) << qmo::to_narrow(bad);
  }
  // With true, these numbers map to 1 and the others tried map to 15. With false, the number comes
  // back unchanged, as 4 shows.
  for (int32_t e : {1, 2, 3, 12, 14, 18, 19}) EXPECT_EQ(qmo::settings::manifest_product(e, true), 1) << e;
  for (int32_t e : {0, 4, 15, 20, -1}) EXPECT_EQ(qmo::settings::manifest_product(e, true), 15) << e;
  EXPECT_EQ(qmo::settings::manifest_product(4, false), 4);
  // Bits 16 and 25 have no manifest key. Bit 14 has "Firewall", the key the manifests above use
  // for the firewall pair.
  EXPECT_EQ(qmo::settings::ImexConfiguration::item_key(16), u"");
  EXPECT_EQ(qmo::settings::ImexConfiguration::item_key(25), u"");
  EXPECT_EQ(qmo::settings::ImexConfiguration::item_key(14), u"Firewall");
}

}  // namespace
