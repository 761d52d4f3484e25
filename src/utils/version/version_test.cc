/*
 * Runs the update and the report against a test release store, with an executable in a temporary
 * folder, and judges them by what was logged and what lies on disk. SelfupdateTest sets up a build
 * one hour older than kNewDate, so a test changes just the part it is about. Logs catches the
 * entries through Recorder and keeps a fatal one from ending the process. Tests that loop over
 * cases make new Logs for each, while the store and the executable last through the loop.
 */
#include "utils/version/version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "log/adapter/adapter.h"
#include "testing/releasestore/release_store.h"
#include "testing/temp_dir.h"
#include "utils/errors/errors.h"

namespace crv::utils::version {
namespace {

using test::ArchiveEntry;
using test::TarGz;

// Every entry as "<level> <message>", and a fatal entry that returns.
class Recorder final : public log::Handler {
 public:
  // The array is indexed by the level's number, so its order must follow the enum's. Only the
  // level and the message are kept; the entry's other parts cannot be tested through here.
  Status HandleLog(const log::Entry& e) override {
    std::lock_guard lock(mu_);
    static constexpr const char* kLevels[] = {"debug", "info", "warn", "error", "fatal"};
    lines_.push_back(std::string(kLevels[static_cast<int>(e.level)]) + " " +
                     std::string(e.message));
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Logs {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // The exit hook does nothing, so Fatal returns and Selfupdate can hand back its error. kDebug
  // lets the lowest level through.
  log::InterfacePtr log = log::adapter::Wrap(std::make_shared<log::Logger>(
      log::Level::kDebug, recorder, log::Logger::Options{.exit = [](int) {}}));
  std::vector<std::string> lines() const { return recorder->lines(); }
  // Compares the whole line, level included, so a warning does not satisfy a check for the same
  // text as info.
  bool Has(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
};

std::string Lines(const std::vector<std::string>& l) {
  std::string out;
  for (const auto& s : l) out += s + "\n";
  return out;
}

// A line without a blank and an unknown key are passed over, the bad date leaves the good one in
// place, and the second commit replaces the first. Its two blanks leave one in the value, because
// the cut is at the first.
TEST(InfoTest, LinesAsTheStoreWritesThem) {
  Info i = ParseInfo(
      "commit aaaa\r\nversion v2.3.0\nnoblank\nother x\ndate 2026-01-02T03:04:05Z\n"
      "date not-a-date\ncommit  bbbb\n");
  EXPECT_EQ(i.Commit, " bbbb");  // the value is the rest of the line, unchanged
  EXPECT_EQ(i.Version, "v2.3.0");
  EXPECT_EQ(i.DateText, "2026-01-02T03:04:05Z");
  EXPECT_EQ(ParseInfo("commit abc\r\n").Commit, "abc\r");
  EXPECT_EQ(ParseInfo("version v1\n").Date, core::types::SysNanos{});
}

constexpr const char* kBranch = "main";
constexpr const char* kNewCommit = "2222222222222222222222222222222222222222";
constexpr const char* kNewDate = "2026-06-01T12:00:00Z";

class SelfupdateTest : public ::testing::Test {
 protected:
  SelfupdateTest() {
    exe_ = dir_.Path("crv");
    std::ofstream(exe_) << "old program";
    // A mode that differs from the usual 0644 or 0755, so a test can tell that the update carried
    // it over.
    chmod(exe_.c_str(), 0750);
    o_.host = store_.host();
    o_.ca_pem = store_.ca_pem();
    o_.release_key_pem = key_.public_pem();
    o_.executable = exe_;
    o_.build = {"v2.2.0", kBranch, "1111111111111111111111111111111111111111",
                "2026-06-01T11:00:00Z"};
    o_.os = "linux";
    o_.arch = "amd64";
  }

  std::string Path(const std::string& file) const {
    return std::string("/release/") + kBranch + "/" + file;
  }
  // Publishes an info and its archive with the entries, signed for that info.
  void Publish(const std::string& commit, const std::string& date,
               const std::vector<ArchiveEntry>& entries) {
    // Commit and date go both into the info and under the signature; if they differed, the update
    // would refuse the archive.
    store_.Put(Path("info"), "commit " + commit + "\nversion v2.3.0\ndate " + date + "\n");
    const std::string archive = TarGz(entries);
    store_.Put(Path("crv-linux-amd64.tar.gz"), archive);
    store_.Put(Path("crv-linux-amd64.tar.gz.sig"), key_.Sign(kBranch, commit, date, archive));
  }
  std::string Read(const std::string& path) const {
    // A file that cannot be opened reads as empty, so a missing file fails the comparison with its
    // expected content.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Nothing changed on disk.
  void ExpectUntouched() {
    // The update writes ".new" first, so its absence beside the old content means that it stopped
    // before any write.
    EXPECT_EQ(Read(exe_), "old program");
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".old"));
  }

  test::TempDir dir_;
  test::ReleaseStore store_;
  test::ReleaseKey key_;
  std::string exe_;
  Options o_;
  Logs logs_;
};

TEST_F(SelfupdateTest, InstallsTheMatchingEntryAndKeepsTheOldOne) {
  // The search has to go past a file and a folder to reach the right entry. The same name under
  // "dir/" and another processor's entry must not be taken for it.
  Publish(kNewCommit, kNewDate,
          {{"README", "read me"}, {"dir/", ""}, {"crv-linux-amd64", "new program"},
           {"dir/crv-linux-amd64", "wrong"}, {"crv-linux-386", "wrong"}});
  ASSERT_TRUE(Selfupdate(*logs_.log, o_, "crv").ok()) << Lines(logs_.lines());
  EXPECT_EQ(Read(exe_), "new program");
  EXPECT_EQ(Read(exe_ + ".old"), "old program");
  struct stat st {};
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
  EXPECT_TRUE(logs_.Has("info The build on the server is 1h0m0s newer than yours"));
  EXPECT_TRUE(logs_.Has("info Updated crv to the latest version"));

  // A second update replaces ".old".
  o_.build.commit = kNewCommit;
  // The fixture now describes the program just installed. ".old" exists already, so this run
  // covers renaming over it.
  o_.build.date = kNewDate;
  const std::string later = "2026-06-02T12:00:00Z";
  Publish("3333333333333333333333333333333333333333", later, {{"crv-linux-amd64", "newer"}});
  ASSERT_TRUE(Selfupdate(*logs_.log, o_, "crv").ok()) << Lines(logs_.lines());
  EXPECT_EQ(Read(exe_), "newer");
  EXPECT_EQ(Read(exe_ + ".old"), "new program");
}

TEST_F(SelfupdateTest, NothingIsWrittenWhenTheDownloadFails) {
  const std::string archive = TarGz({{"crv-linux-amd64", "new program"}});
  const std::string info = std::string("commit ") + kNewCommit + "\ndate " + kNewDate + "\n";
  // 4 MiB of zeros pack into far less than the 1 MiB limit set below, so the download passes and
  // the size check in Extract has to stop it.
  const std::string zeros(4 << 20, '\0');
  // A second key makes a well-formed signature that the configured key does not match.
  test::ReleaseKey other;
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string fatal;
  };
  // Failures found in the archive's content carry a valid signature, as the update would otherwise
  // stop at the check and never reach Extract. They share the download message because Selfupdate
  // reports Extract's errors under it.
  const std::vector<Case> cases = {
      {"forged signature",
       [&] {
         store_.Put(Path("crv-linux-amd64.tar.gz"), archive);
         store_.Put(Path("crv-linux-amd64.tar.gz.sig"),
                    other.Sign(kBranch, kNewCommit, kNewDate, archive));
       },
       "Could not verify latest binary"},
      {"no signature",
       [&] { store_.Put(Path("crv-linux-amd64.tar.gz"), archive); },
       "Could not verify latest binary"},
      {"an older release's signature",
       [&] {
         store_.Put(Path("crv-linux-amd64.tar.gz"), archive);
         // The right key and the right archive, but another commit and date: the signed text
         // differs from the one built from the info.
         store_.Put(Path("crv-linux-amd64.tar.gz.sig"),
                    key_.Sign(kBranch, "0000000000000000000000000000000000000000",
                              "2026-05-01T12:00:00Z", archive));
       },
       "Could not verify latest binary"},
      {"archive missing", [] {}, "Could not download latest binary"},
      {"gzip bomb",
       [&] {
         const std::string bomb = TarGz({{"crv-linux-amd64", zeros}});
         store_.Put(Path("crv-linux-amd64.tar.gz"), bomb);
         store_.Put(Path("crv-linux-amd64.tar.gz.sig"),
                    key_.Sign(kBranch, kNewCommit, kNewDate, bomb));
       },
       "Could not download latest binary"},
      {"no such entry",
       [&] {
         const std::string a = TarGz({{"crv-linux-arm", "x"}, {"x/crv-linux-amd64", "x"}});
         store_.Put(Path("crv-linux-amd64.tar.gz"), a);
         store_.Put(Path("crv-linux-amd64.tar.gz.sig"), key_.Sign(kBranch, kNewCommit, kNewDate, a));
       },
       "Could not download latest binary"},
      {"a link in the entry's place",
       [&] {
         const std::string a = TarGz({{"crv-linux-amd64", "", "/bin/sh"}});
         store_.Put(Path("crv-linux-amd64.tar.gz"), a);
         store_.Put(Path("crv-linux-amd64.tar.gz.sig"), key_.Sign(kBranch, kNewCommit, kNewDate, a));
       },
       "Could not download latest binary"},
      {"not gzip",
       [&] {
         store_.Put(Path("crv-linux-amd64.tar.gz"), "plain text");
         store_.Put(Path("crv-linux-amd64.tar.gz.sig"),
                    key_.Sign(kBranch, kNewCommit, kNewDate, "plain text"));
       },
       "Could not download latest binary"},
      {"stalled server",
       [&] { store_.Stall(Path("crv-linux-amd64.tar.gz")); },
       "Could not download latest binary"},
      {"redirect to plain http",
       [&] {
         store_.Redirect(Path("crv-linux-amd64.tar.gz"),
                         "http://" + store_.host() + Path("crv-linux-amd64.tar.gz"));
       },
       "Could not download latest binary"},
  };
  o_.max_archive = 1 << 20;
  // Lets the stalled case end after about a second, not the default 30.
  o_.low_speed_time = std::chrono::seconds(1);
  for (const Case& c : cases) {
    store_.Put(Path("info"), info);
    // Each case starts with neither archive nor signature, so nothing published by the case before
    // can help it.
    store_.Put(Path("crv-linux-amd64.tar.gz"), "", 404);
    store_.Put(Path("crv-linux-amd64.tar.gz.sig"), "", 404);
    c.publish();
    Logs logs;
    EXPECT_FALSE(Selfupdate(*logs.log, o_, "crv").ok()) << c.name;
    EXPECT_TRUE(logs.Has("fatal " + c.fatal)) << c.name << "\n" << Lines(logs.lines());
    ExpectUntouched();
  }
}

// Ties the release script to DownloadVerified: if the script's text differed by a single byte from
// the one built there, the signature would not match. Needs CRV_SOURCE_DIR; without it the test
// fails rather than being skipped.
TEST_F(SelfupdateTest, TheReleaseScriptSignsWhatTheUpdateChecks) {
  const char* source = std::getenv("CRV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string key = dir_.Path("release.key"), archive = dir_.Path("crv-linux-amd64.tar.gz");
  std::ofstream(key) << key_.private_pem();
  std::ofstream(archive, std::ios::binary) << TarGz({{"crv-linux-amd64", "new program"}});
  const std::string cmd = std::string(source) + "/scripts/sign-release " + key + " " + kBranch +
                          " " + kNewCommit + " " + kNewDate + " " + archive + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  store_.Put(Path("info"), std::string("commit ") + kNewCommit + "\ndate " + kNewDate + "\n");
  store_.Put(Path("crv-linux-amd64.tar.gz"), Read(archive));
  store_.Put(Path("crv-linux-amd64.tar.gz.sig"), Read(archive + ".sig"));
  ASSERT_TRUE(Selfupdate(*logs_.log, o_, "crv").ok()) << Lines(logs_.lines());
  EXPECT_EQ(Read(exe_), "new program");
}

TEST_F(SelfupdateTest, WithoutAReleaseKeyNothingIsInstalled) {
  // Correctly signed, so the missing key is the one thing that can stop the update.
  Publish(kNewCommit, kNewDate, {{"crv-linux-amd64", "new program"}});
  o_.release_key_pem.clear();
  EXPECT_FALSE(Selfupdate(*logs_.log, o_, "crv").ok());
  EXPECT_TRUE(logs_.Has("fatal Could not verify latest binary"));
  ExpectUntouched();
}

TEST_F(SelfupdateTest, AFailureBeforeTheLastRenameLeavesTheExecutable) {
  Publish(kNewCommit, kNewDate, {{"crv-linux-amd64", "new program"}});
  // The hook runs when ".new" is written and ".old" is in place, the last point before the
  // executable's name changes hands.
  o_.before_replace = [] { return errors::New("disk gone"); };
  EXPECT_FALSE(Selfupdate(*logs_.log, o_, "crv").ok());
  EXPECT_TRUE(logs_.Has("fatal Could not rename binary"));
  EXPECT_EQ(Read(exe_), "old program");
  EXPECT_EQ(Read(exe_ + ".old"), "old program");
  struct stat st {};
  ASSERT_EQ(stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(SelfupdateTest, DecidesFromBranchCommitAndDate) {
  struct Case {
    std::string name;
    Build build;
    std::string info;
    std::vector<std::string> want;
    bool downloads;
  };
  const std::string commit = std::string("commit ") + kNewCommit + "\n";
  // The order matters: the requests gathered in the store are searched whole after each case, so
  // the one case that downloads has to come last. "Same instant" differs in commit and offset, but
  // 14:00+02:00 is 12:00Z. An info without a date counts as older than the build.
  const std::vector<Case> cases = {
      {"unofficial", {"v", "unknown", "c", "2026-06-01T11:00:00Z"}, commit,
       {"info You are not using an official crv build. Not proceeding with the update"}, false},
      {"same commit", {"v", kBranch, kNewCommit, "x"}, commit,
       {"info The git commit of the build on the server is the same as yours",
        "info Not proceeding with the update"},
       false},
      {"same instant", {"v", kBranch, "c", "2026-06-01T14:00:00+02:00"},
       commit + "date " + kNewDate + "\n",
       {"info You have the latest version of crv", "info Nothing to update"}, false},
      {"no date in the info", {"v", kBranch, "c", "2026-06-01T11:00:00Z"}, commit,
       {"info Not proceeding with the update"}, false},
      {"unparsable build date", {"v", kBranch, "c", "yesterday"}, commit + "date " + kNewDate + "\n",
       {"info Downloading the latest crv..."}, true},
  };
  for (const Case& c : cases) {
    o_.build = c.build;
    store_.Put(Path("info"), c.info);
    Logs logs;
    (void)Selfupdate(*logs.log, o_, "crv");
    for (const auto& w : c.want) EXPECT_TRUE(logs.Has(w)) << c.name << "\n" << Lines(logs.lines());
    bool asked = false;
    for (const auto& r : store_.Requests()) asked |= r.find(".tar.gz") != std::string::npos;
    EXPECT_EQ(asked, c.downloads) << c.name;
  }
  EXPECT_EQ(Read(exe_), "old program");
}

TEST_F(SelfupdateTest, InfoFailuresAreFatal) {
  store_.Put(Path("info"), "", 500);
  EXPECT_FALSE(Selfupdate(*logs_.log, o_, "crv").ok());
  EXPECT_TRUE(logs_.Has("fatal Could not get version information from the server"));

  // A server whose certificate the pinned authority did not sign.
  test::ReleaseStore other;
  store_.Put(Path("info"), std::string("commit ") + kNewCommit + "\n");
  // The connection now fails at the TLS handshake, before a request is sent, so the store's count
  // stays at the one request from above.
  o_.ca_pem = other.ca_pem();
  Logs logs;
  EXPECT_FALSE(Selfupdate(*logs.log, o_, "crv").ok());
  EXPECT_TRUE(logs.Has("fatal Could not get version information from the server"));
  EXPECT_TRUE(store_.Requests().size() == 1) << "only the first answer was read";
  ExpectUntouched();
}

TEST_F(SelfupdateTest, VersionReport) {
  struct Case {
    std::string name;
    Build build;
    std::string info;  // empty: none published
    std::vector<std::string> want;
  };
  const std::string commit = std::string("commit ") + kNewCommit + "\n";
  // "Up to date" has an unreadable date and still succeeds, since equal commits are settled first.
  // "Older" is 12:00:00 less 10:59:30, hence 1h0m30s. "No date" compares against the zero time, so
  // the build counts as newer.
  const std::vector<Case> cases = {
      {"only the commit unknown", {"v", kBranch, "unknown", "2026-06-01T11:00:00Z"}, commit,
       {"warn This is not an official crv build"}},
      {"store down", {"v", kBranch, "c", "2026-06-01T11:00:00Z"}, "",
       {"warn Could not get latest version information"}},
      {"up to date", {"v", kBranch, kNewCommit, "x"}, commit,
       {"info This is an up-to-date crv build"}},
      {"invalid date", {"v", kBranch, "c", "x"}, commit,
       {"warn This crv contains invalid build information"}},
      {"older", {"v", kBranch, "c", "2026-06-01T10:59:30Z"}, commit + "date " + kNewDate + "\n",
       {"warn This is not the latest official crv build",
        "warn The newest crv build is 1h0m30s newer."}},
      {"no date", {"v", kBranch, "c", "2026-06-01T11:00:00Z"}, commit,
       {"warn This is not the latest official crv build",
        "warn Your crv build is newer than the latest official one, which is fine if you're a "
        "developer"}},
  };
  for (const Case& c : cases) {
    o_.build = c.build;
    // A 404 makes GetLatestInfo fail, which the report turns into a warning rather than a fatal
    // entry.
    store_.Put(Path("info"), c.info, c.info.empty() ? 404 : 200);
    Logs logs;
    Report(*logs.log, o_);
    for (const auto& w : c.want) EXPECT_TRUE(logs.Has(w)) << c.name << "\n" << Lines(logs.lines());
  }
}

}  // namespace
}  // namespace crv::utils::version
