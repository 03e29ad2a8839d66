/*
 * Tests the support job processor by running small job descriptions through XmlProcessor into a
 * cNode report tree. RecordingPackage serves as the package sink and keeps a copy of each file
 * handed to it, and the support log in the temporary root is read back to check what was reported.
 * The fixture gives each test a fresh temporary root and a work folder, which the package reports
 * as its working folder. It points the support log at that root before each test and clears the
 * log folder afterward. Other tests call OperatingSystem list matching and the Files helpers for
 * output paths, embedded resources and LZMA decoding directly.
 */
#include "support/job_processor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "base/exceptions.h"
#include "build_config.h"
#include "base/settings_access.h"
#include "common/test_support.h"
#include "support/support_log.h"
#include "sys/files/file_io.h"
#include "sys/files/folder_listing.h"
#include "sys/archive/lzma_alone.h"
#include "sys/registry/registry_store.h"
#include "sys/text/utf.h"

namespace qmo::support {
namespace {

using support_fwk::Environment;
using support_fwk::Files;
using support_fwk::OperatingSystem;
using support_fwk::XmlProcessor;

// Records what enters the package (folder + entry -> content at the time it was added).
class RecordingPackage : public package_sink {
 public:
  explicit RecordingPackage(std::string folder) : folder_(std::move(folder)) {}
  // Reads the source at the moment of the call, up to 1 << 26 bytes, and stores it under folder +
  // entry converted to UTF-8. Later changes to the file therefore do not show. A failed read
  // returns its code and records nothing.
  uint32_t add_file(const std::u16string& entry, const std::string& source, const std::u16string& folder,
                    bool) override {
    std::string content;
    if (const uint32_t rc = sys::read_whole_file(source, content, 1 << 26); rc != 0) return rc;
    // The map is guarded because items may add files from several threads, as the parallel listing
    // test exercises, and entries() may read at the same time.
    std::lock_guard<std::mutex> g(lock_);
    entries_[sys::utf16_to_utf8(folder + entry)] = content;
    return 0;
  }
  std::string working_folder() const override { return folder_; }
  // The cancel test sets this public flag from its own thread while the command runs.
  const std::atomic<bool>& cancelled() const override { return cancel_; }

  // Returns a copy taken under the lock, so assertions work on a stable snapshot.
  std::map<std::string, std::string> entries() {
    std::lock_guard<std::mutex> g(lock_);
    return entries_;
  }
  std::atomic<bool> cancel_{false};

 private:
  std::string folder_;
  std::mutex lock_;
  std::map<std::string, std::string> entries_;
};

class JobProcessorTest : public ::testing::Test {
 protected:
  // The work folder must exist before the processor uses the package's working folder. The log is
  // sent to the root so that log() finds support.log there.
  void SetUp() override {
    work_ = root_.path() + "/work";
    ASSERT_EQ(sys::create_folders(work_), 0u);
    set_support_log_folder(sys::utf8_to_utf16(root_.path()));
  }
  void TearDown() override { set_support_log_folder(u""); }

  // Runs the category "c" of a job description and returns the tree.
  std::unique_ptr<cNode> run(const std::string& items, support_fwk::processor_options options = {}) {
    job_description job;
    EXPECT_EQ(job.load("<root><variables/><items category=\"c\">" + items + "</items></root>"), 0u);
    // The recording package is used only when the caller supplied none, and any negative timeout
    // becomes 20000 ms.
    if (!options.package) options.package = &package_;
    if (options.execute_timeout_ms < 0) options.execute_timeout_ms = 20000;
    auto tree = std::make_unique<cNode>(u"root");
    XmlProcessor processor(options, env_);
    processor.ProcessCategory(job.category("C"), tree.get());
    return tree;
  }
  std::string log() const { return test::read_file(root_.path() + "/support.log"); }

  test::TempRoot root_;
  std::string work_;
  // root_ is declared before package_, so its path already exists when this member is initialised.
  RecordingPackage package_{root_.path() + "/work"};
  Environment env_;
};

// Depth-first and node before children; returns the first cLeaf found, or null when the subtree
// has none.
cLeaf* first_leaf(cNode& n) {
  if (auto* l = dynamic_cast<cLeaf*>(&n)) return l;
  for (const auto& c : n.Children())
    if (auto* l = first_leaf(*c)) return l;
  return nullptr;
}

// Each list is checked against versions 0 to 6. Ranges are inclusive, a missing end is open, and
// ';' separates entries. For example, "win7-win10" admits 3 to 6 and "-vista" admits 1 and 2. An
// empty or unknown list admits nothing.
TEST(OperatingSystemTest, OsListsMatchTheirVersions) {
  struct Case {
    const char* list;
    std::vector<int> admitted;
  } cases[] = {{"win7-win10", {3, 4, 5, 6}}, {"-vista", {1, 2}}, {"xp;win10", {1, 6}}, {"win81-", {5, 6}}, {"", {}},
               {"bogus", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    for (int v = 0; v <= 6; ++v) {
      const bool expected = std::find(c.admitted.begin(), c.admitted.end(), v) != c.admitted.end();
      EXPECT_EQ(OperatingSystem::matches(c.list, v), expected) << v;
    }
  }
  // The running system's ordinal is 0, which none of the lists above admits.
  EXPECT_EQ(OperatingSystem::ordinal(), 0);
}

// The "os" item carries "xp-win10", which excludes ordinal 0, so it is dropped in both runs.
TEST_F(JobProcessorTest, FiltersSkipByBetaModeAndOsList) {
  const std::string items =
      "<g shortDesc=\"no\" betaUpload=\"no\"/><g shortDesc=\"yes\" betaUpload=\"yes\"/>"
      "<g shortDesc=\"other\" betaUpload=\"maybe\"/><g shortDesc=\"os\" os=\"xp-win10\"/>";
  const auto captions = [](const cNode& tree) {
    std::string out;
    for (const auto& c : tree.Children()) out += sys::utf16_to_utf8(*c->ShortDesc()) + ",";
    return out;
  };
  // Without beta, only betaUpload="yes" is skipped; with beta, only "no" is skipped. Any other
  // value, such as "maybe", is kept in both modes.
  EXPECT_EQ(captions(*run(items)), "no,other,");
  support_fwk::processor_options beta;
  beta.beta = true;
  EXPECT_EQ(captions(*run(items, beta)), "yes,other,");
}

// Each failing item logs a line ending in its context and "\r\n", and the remaining items are
// still processed.
TEST_F(JobProcessorTest, UnknownActionJobAndSourceLogNotImplementedAndProcessingGoesOn) {
  auto tree = run(
      "<g shortDesc=\"a\"><item action=\"teleport\"/><item action=\"custom\" job=\"nope\"/>"
      "<item action=\"health\" job=\"nope\"/><item action=\"enumerate\" source=\"nope\"/>"
      "<variable source=\"nope\" name=\"x\"/>"
      "<item action=\"custom\" job=\"norveInfo\"/></g>");
  const std::string text = log();
  for (const char* context : {"XmlProcessor::processItem", "XmlProcessor::customAction", "XmlProcessor::healthAction",
                              "XmlProcessor::enumerateAction", "XmlProcessor::processVariable"}) {
    EXPECT_NE(text.find(std::string("Win32 error: ") ), std::string::npos);
    EXPECT_NE(text.find(std::string(" ") + context + "\r\n"), std::string::npos) << context << "\n" << text;
  }
  // The unknown action is processed as a grouping element; the product information still ran.
  EXPECT_TRUE(tree->FindByText(u"Norve info"));
}

// The command line is split into arguments rather than given to a shell, so echo joins its two
// words with one space. The seq output is cut to 4095 characters.
TEST_F(JobProcessorTest, ExecuteCapturesBoundedOutputAsTheLeafValue) {
  auto tree = run("<g shortDesc=\"cmds\"><item action=\"execute\" commandLine=\"echo hello  world\"/>"
                  "<item action=\"execute\" commandLine=\"seq 1 100000\"/></g>");
  cNode& folder = *tree->Child(0);
  ASSERT_EQ(folder.GetChildCount(), 2u);
  auto* echo = dynamic_cast<cLeaf*>(folder.Child(0));
  EXPECT_EQ(*echo->ShortDesc(), u"echo hello  world");
  EXPECT_EQ(echo->StringValue(), u"hello world\n");
  auto* seq = dynamic_cast<cLeaf*>(folder.Child(1));
  EXPECT_EQ(seq->StringValue().size(), 4095u);
  EXPECT_EQ(folder.Status(), 0);
}

// The shell starts sleep in the background, writes its pid to a file and waits. A 300 ms timeout
// must end the shell and the sleep together, well within the 10 s bound.
TEST_F(JobProcessorTest, ExecuteTimeOutEndsTheWholeProcessGroupAndIsRecorded) {
  const std::string pid_file = root_.path() + "/child.pid";
  support_fwk::processor_options options;
  options.execute_timeout_ms = 300;
  const auto start = std::chrono::steady_clock::now();
  auto tree = run("<g shortDesc=\"cmds\"><item action=\"execute\" commandLine=\"sh -c &quot;sleep 60 &amp; echo $! &gt; " +
                      pid_file + "; wait&quot;\"/></g>",
                  options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cLeaf* leaf = first_leaf(*tree->Child(0));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->ValueType(), kValueError);
  // A timed-out command leaves an error value on its leaf instead of output.
  EXPECT_EQ(leaf->IntegerValue(), 1460);
  EXPECT_NE(log().find("timed out"), std::string::npos);
  const int pid = std::atoi(test::read_file(pid_file).c_str());
  ASSERT_GT(pid, 0);
  // The background child of the command went with its group (a killed orphan may stay a zombie
  // until init reaps it).
  const auto gone_or_zombie = [pid] {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool gone = false;
  // Polls for at most 50 × 20 ms = 1 s, since the kill and reaping take effect asynchronously.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = gone_or_zombie();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// The command would run for a minute; a cancel that is honoured ends it at its next poll. The bound
// is far from both so that a loaded machine does not decide the outcome.
TEST_F(JobProcessorTest, CancelEndsARunningCommandLongBeforeItWouldEnd) {
  // Cancelled once the command has written its first line, however long it took to start.
  const std::string started = root_.path() + "/started";
  // Cancels only after the command has written the marker file, so that a slow start cannot cancel
  // it before it runs.
  std::thread canceller([this, &started] {
    EXPECT_TRUE(test::eventually([&] { return !test::read_file(started).empty(); }));
    package_.cancel_ = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto tree = run("<g><item action=\"execute\" commandLine=\"sh -c &quot;echo started; echo x &gt; '" + started +
                  "'; sleep 60&quot;\"/></g>");
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(20));
  cLeaf* leaf = first_leaf(*tree);
  ASSERT_TRUE(leaf);
  // Output captured before the cancel is kept as the leaf value.
  EXPECT_EQ(leaf->StringValue(), u"started\n");
}

// The backslash in "health\Echo.txt" becomes a '/' in the package entry name, while the leaf keeps
// the path exactly as written. A command whose output is empty ("true") adds no entry.
TEST_F(JobProcessorTest, ExecuteWithArchivePathPacksTheOutput) {
  auto tree = run(
      "<g><item action=\"execute\" commandLine=\"echo packed &gt; x\" archiveFilePath=\"health\\Echo.txt\"/>"
      "<item action=\"execute\" commandLine=\"cp /etc/hostname %OutputFilePath%.txt\" archiveFilePath=\"Out.txt\"/>"
      "<item action=\"execute\" commandLine=\"true\" archiveFilePath=\"Never.txt\"/></g>");
  const auto entries = package_.entries();
  ASSERT_TRUE(entries.count("health/Echo.txt"));
  EXPECT_EQ(entries.at("health/Echo.txt"), "packed\n");
  ASSERT_TRUE(entries.count("Out.txt"));
  EXPECT_FALSE(entries.count("Never.txt"));
  // An item without the placeholder logs this message.
  EXPECT_NE(log().find("Files::createOutputFilePath placeholder not found"), std::string::npos);
  cNode& folder = *tree->Child(0);
  EXPECT_EQ(dynamic_cast<cLeaf*>(folder.Child(0))->StringValue(), u"health\\Echo.txt");
  // Nothing of the run is left in the working folder.
  std::vector<sys::folder_entry> left;
  ASSERT_EQ(sys::list_folder(work_, left), 0u);
  EXPECT_TRUE(left.empty());
}

// The stored value contains a space and a ';', yet it must reach printf as one argument that fills
// a single [%s].
TEST_F(JobProcessorTest, VariablesComeFromTheConfigStoreAndStayOneArgument) {
  ASSERT_EQ(sys::reg::write_value(sys::reg::hive::local_machine, u"SOFTWARE\\Test", u"Word",
                                  sys::reg::value::sz(u"two words; echo injected")),
            0u);
  auto tree = run(
      "<g><variable source=\"registry\" name=\"W\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\" value=\"Word\" type=\"REG_SZ\"/>"
      "<variable source=\"registry\" name=\"M\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\" value=\"Missing\" type=\"REG_SZ\"/>"
      "<variable source=\"registry\" name=\"D\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\" value=\"Missing\" type=\"REG_SZ\" default=\"dflt\"/>"
      "<item action=\"execute\" commandLine=\"printf [%s] %W% %M% %D%\"/></g>");
  cLeaf* leaf = first_leaf(*tree);
  ASSERT_TRUE(leaf);
  // A missing value with no default leaves %M% literally in place, while the default "dflt"
  // replaces %D%.
  EXPECT_EQ(leaf->StringValue(), u"[two words; echo injected][%M%][dflt]");
}

TEST_F(JobProcessorTest, CopyFileTakesTheNewestOfTheMatchingFiles) {
  const std::string logs = root_.path() + "/logs";
  // Modification times are set 100 s apart, so f4 is the newest and f3 the next newest.
  for (int i = 0; i < 5; ++i) {
    root_.write_file("/logs/f" + std::to_string(i) + ".log", "log " + std::to_string(i));
    const std::string path = logs + "/f" + std::to_string(i) + ".log";
    timespec times[2] = {{1000000 + i * 100, 0}, {1000000 + i * 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  root_.write_file("/logs/other.txt", "x");
  // newestCount="2" keeps f4 and f3 from the five *.log files. The other.txt file fails the mask,
  // and *.none matches nothing.
  run("<g><item action=\"copyFile\" from=\"" + logs + "\" mask=\"*.log;*.none\" newestCount=\"2\"/></g>");
  const auto entries = package_.entries();
  // Named below the machine root, as a Windows path below its drive.
  const std::string folder = "logs/";
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries.count(folder + "f4.log"));
  EXPECT_TRUE(entries.count(folder + "f3.log"));

  // With no tree, the processor runs nothing and only collects what each item would gather. A
  // plain execute item adds no description to that list.
  support_fwk::processor_options listing;
  job_description job;
  ASSERT_EQ(job.load("<root><items category=\"c\"><g><item action=\"copyFile\" from=\"" + logs +
                     "/*.txt\"/><item action=\"custom\" job=\"systemInfo\"/><item action=\"health\" job=\"netStatReport\"/>"
                     "<item action=\"execute\" commandLine=\"false\"/></g></items></root>"),
            0u);
  XmlProcessor lister(listing, env_);
  lister.ProcessCategory(job.category("c"), nullptr);
  const std::vector<std::u16string> expected{sys::utf8_to_utf16(logs + "/other.txt"),
                                             u"basic system information (OS version, CPU, RAM)",
                                             u"report of network statistics"};
  EXPECT_EQ(lister.categories(), expected);
}

TEST_F(JobProcessorTest, HealthReportsAndRegistryExportsArePacked) {
  ASSERT_EQ(sys::reg::write_value(sys::reg::hive::local_machine, u"SOFTWARE\\Prod\\Sub", u"V", sys::reg::value::dword(7)),
            0u);
  // The network reports ask this machine's loopback address, which answers at once. The settings
  // live in the installation's data folder.
  ASSERT_EQ(sys::create_folders(root_.path("/var/lib/" PELBASE_COMPANY_NAME "/" PELBASE_PRODUCT_FOLDER)), 0u);
  // Ping and trace route both target the loopback address, so the reports finish quickly. The
  // settings folder must exist before these writes.
  for (const char16_t* key : {u"PingHost", u"TraceRouteHost"}) {
    ASSERT_EQ(settings::write_text(settings::NorvePropertyPath(settings::predefined_store::config, u"Diagnostics", key),
                                   u"127.0.0.1"),
              0u);
  }
  run("<g><item action=\"health\" job=\"driversReport\"/><item action=\"health\" job=\"pingReport\"/>"
      "<item action=\"health\" job=\"traceRouteReport\"/>"
      "<item action=\"enumerate\" source=\"registry\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Prod\"/></g>");
  const auto entries = package_.entries();
  EXPECT_TRUE(entries.count("health/DriverList.txt"));
  ASSERT_TRUE(entries.count("health/Ping.txt"));
  const std::string ping = entries.at("health/Ping.txt");
  // The ping report must start with this exact prefix and show five sent and five received
  // packets.
  EXPECT_EQ(ping.rfind("\xEF\xBB\xBFPinging 127.0.0.1 [127.0.0.1]:\r\nReply from 127.0.0.1: time=", 0), 0u) << ping;
  EXPECT_NE(ping.find("    Packets: Sent = 5, Received = 5, Lost = 0 (0% loss),\r\n"), std::string::npos) << ping;
  ASSERT_TRUE(entries.count("health/TraceRoute.txt"));
  const std::string route = entries.at("health/TraceRoute.txt");
  EXPECT_EQ(route.rfind("\xEF\xBB\xBFTracing route to 127.0.0.1 over a 1 hops:\r\n", 0), 0u) << route;
  EXPECT_NE(route.find(" ms  127.0.0.1\r\n\r\nTrace complete."), std::string::npos) << route;
  ASSERT_TRUE(entries.count("Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Prod.reg")) << entries.size();
  const std::string reg = entries.at("Registry/HKEY_LOCAL_MACHINE/SOFTWARE/Prod.reg");
  // Only the export's first two bytes are checked, not its content.
  EXPECT_EQ(reg.substr(0, 2), "\xFF\xFE");
}

TEST_F(JobProcessorTest, ParallelFileListingsEachKeepTheirOwnFiles) {
  std::string items;
  // Ten folders hold 20 files each, and every file name includes its folder number, so a listing
  // that picked up files from another folder would show it.
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    for (int k = 0; k < 20; ++k) root_.write_file("/tree/d" + n + "/only-in-d" + n + "-" + std::to_string(k) + ".txt", n);
    items += "<item action=\"enumerate\" source=\"files\" path=\"" + root_.path("/tree/d" + n) + "\"/>";
  }
  run("<g>" + items + "</g>");
  const auto entries = package_.entries();
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    SCOPED_TRACE("d" + n);
    const std::string entry = "tree/d" + n + "/filelist.txt";
    ASSERT_TRUE(entries.count(entry));
    const std::string& listing = entries.at(entry);
    // Exactly 20 lines, one per file in its own folder, and no name from any other folder.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 20);
    EXPECT_NE(listing.find("/d" + n + "/only-in-d" + n + "-19.txt\t"), std::string::npos) << listing;
    for (int j = 0; j < 10; ++j)
      if (j != i) EXPECT_EQ(listing.find("/only-in-d" + std::to_string(j) + "-"), std::string::npos) << listing;
  }
  // Nothing of the listings stays in the working folder.
  std::vector<sys::folder_entry> left;
  ASSERT_EQ(sys::list_folder(work_, left), 0u);
  EXPECT_TRUE(left.empty());
}

TEST_F(JobProcessorTest, NestingIsBoundedAsForALoadedTree) {
  const struct {
    const char* name;
    int levels;
    int expected_depth;  // folders below the root
  } rows[] = {{"at the bound", kMaxTreeDepth, kMaxTreeDepth}, {"far beyond it", 20000, kMaxTreeDepth}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string items;
    for (int i = 0; i < r.levels; ++i) items += "<g shortDesc=\"level\">";
    for (int i = 0; i < r.levels; ++i) items += "</g>";
    auto tree = run(items);
    int depth = 0;
    // Depth is counted by following the first child down until a node has no children.
    for (const cNode* n = tree.get(); n->GetChildCount() > 0; n = n->Children().front().get()) ++depth;
    EXPECT_EQ(depth, r.expected_depth);
  }
  EXPECT_NE(log().find("nesting too deep"), std::string::npos);
}

TEST_F(JobProcessorTest, AVariableTooLongForItsBufferTakesTheDefault) {
  // The 600-character value is too long and gives way to the default "dflt", while the
  // 511-character value is kept whole.
  const std::u16string long_value(600, u'p');
  ASSERT_EQ(sys::reg::write_value(sys::reg::hive::local_machine, u"SOFTWARE\\Test", u"Long", sys::reg::value::sz(long_value)),
            0u);
  ASSERT_EQ(sys::reg::write_value(sys::reg::hive::local_machine, u"SOFTWARE\\Test", u"Fits",
                                  sys::reg::value::sz(std::u16string(511, u'f'))),
            0u);
  run("<g><variable source=\"registry\" name=\"L\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\" value=\"Long\" type=\"REG_SZ\" default=\"dflt\"/>"
      "<variable source=\"registry\" name=\"F\" path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\" value=\"Fits\" type=\"REG_SZ\"/></g>");
  // The variables are set in the shared env_, which keeps them after the run.
  EXPECT_EQ(env_.get(u"L").value_or(u"(unset)"), u"dflt");
  EXPECT_EQ(env_.get(u"F").value_or(u"(unset)"), std::u16string(511, u'f'));
}

TEST(FilesTest, OutputFilePathTakesItsExtensionAndKeepsTheRest) {
  // The placeholder is replaced by a quoted new path under the given folder that ends in the
  // ".txt" following it, and the rest of the line stays unchanged. A line without the placeholder
  // throws.
  std::u16string line = u"tool /out:%OutputFilePath%.txt /x";
  const std::string path = Files::createOutputFilePath(line, "/tmp/work");
  EXPECT_TRUE(path.starts_with("/tmp/work/"));
  EXPECT_TRUE(path.ends_with(".txt"));
  EXPECT_EQ(line, u"tool /out:\"" + sys::utf8_to_utf16(path) + u"\" /x");
  std::u16string none = u"tool /x";
  try {
    (void)Files::createOutputFilePath(none, "/tmp");
    FAIL();
  } catch (const exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Files::createOutputFilePath placeholder not found");
  }
  struct Case {
    std::u16string line;
    const char* message;
  } cases[] = {{u"x %IDR_BIN_OTHER% y", "invalid map<K, T> key"},
               {u"x", "Files::extractResource bin prefix not found"},
               {u"x %IDR_BIN_AUTOEXEC", "Files::extractResource end of bin prefix not found"}};
  for (auto& c : cases) {
    try {
      (void)Files::extractResource(c.line, "/tmp");
      ADD_FAILURE() << c.message;
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FilesTest, LzmaResourcesRoundTripAndDamageIsNamed) {
  test::TempRoot root;
  std::string payload;
  // The payload of 20000 numbers is large enough that a stream cut in half still has a valid
  // header.
  for (int i = 0; i < 20000; ++i) payload += std::to_string(i) + ",";
  const std::string packed = sys::encode_lzma_alone(payload);
  ASSERT_GT(packed.size(), 13u);
  const std::string path = root.path() + "/out.bin";
  Files::writeDecoded(packed, path);
  EXPECT_EQ(test::read_file(path), payload);

  struct Case {
    std::string data;
    const char* message;
  } cases[] = {{packed.substr(0, 12), "Unable to read LZMA header!"},
               {packed.substr(0, packed.size() / 2), "The LZMA stream has ended prematurely!"},
               {std::string("\xFF\xFF\xFF\xFF\xFF", 5) + packed.substr(5), "Unable to decompress LZMA stream!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Files::writeDecoded(c.data, root.path() + "/bad.bin");
      ADD_FAILURE();
    } catch (const exceptions::error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace qmo::support
