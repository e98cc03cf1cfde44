/*
 * Starts real child processes and checks how they are launched, watched, identified and ended.
 * StartProcess hands back a pid and, when waiting, an exit code; the tests then end long sleepers
 * with TerminateProcessById and poll with GoneWithin until they are reaped. Tests that depend on
 * the session's user hold a SessionEnv, because that choice is read from environment variables
 * shared by the whole process. Those that switch user need root and are skipped without it.
 */
#include "common/ProcessUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/tests/common_test_helper.h"
#include "platform/utf.h"

namespace {

using common_test::ReadFile;
using common_test::TempDir;
using common_test::WriteFile;
using ProcessUtils::kStillActive;

// The session tests expect the system's account for this id to be called nobody, with group 65534
// and home /nonexistent.
constexpr uid_t kNobody = 65534;

// Keeps the variables that name the session's user as they were.
class SessionEnv {
 public:
  // Saves both variables and then clears them, so a test run through sudo starts from the same
  // state as one that is not.
  SessionEnv() {
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* v = getenv(name);
      saved_.push_back({name, v ? std::string(v) : std::string(), v != nullptr});
      unsetenv(name);
    }
  }
  ~SessionEnv() {
    for (const Saved& s : saved_) {
      if (s.set) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }

 private:
  struct Saved {
    const char* name;
    std::string value;
    // Tells an unset variable from one set to an empty value, so the destructor can restore either
    // state exactly.
    bool set;
  };
  std::vector<Saved> saved_;
};

// True once `pid` is gone (reaped) within `ms`.
bool GoneWithin(pid_t pid, int ms) {
  // Signal 0 probes without disturbing the process. A child that has ended but was not reaped
  // still answers, so ESRCH proves that it was reaped too. A limit of 3000 ms allows 300 probes.
  for (int waited = 0; waited < ms; waited += 10) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Null arguments leave just the quoted path, while an empty string still adds the separating
// space. The arguments are appended as they stand, without further quoting.
TEST(ProcessUtils, CommandLineText) {
  struct Case {
    const wchar_t* path;
    const wchar_t* args;
    const wchar_t* want;
  } cases[] = {
      {L"/opt/Aventro/aventro", nullptr, L"\"/opt/Aventro/aventro\""},
      {L"/opt/Aventro/aventro", L"", L"\"/opt/Aventro/aventro\" "},
      {L"/opt/a b/x", L"--silent --token=ab", L"\"/opt/a b/x\" --silent --token=ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf8FromWide(c.want));
    EXPECT_EQ(ProcessUtils::BuildCommandLine(c.path, c.args), c.want);
  }
}

// Blank text gives no arguments, but a pair of quotes gives one empty argument. Backslashes are
// special only before a quote, and shell characters such as ";" are ordinary text.
TEST(ProcessUtils, ArgumentSplitting) {
  struct Case {
    const char* args;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {""}},
      {"a\\\\b", {"a\\\\b"}},             // backslashes alone stay
      {"\"a\\\"b\"", {"a\"b"}},           // escaped quote
      {"a\\\\\"b c\"", {"a\\b c"}},       // 2n backslashes + quote: n, quote opens
      {"--token=x;rm -rf /", {"--token=x;rm", "-rf", "/"}},  // no shell meaning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ProcessUtils::SplitArguments(c.args), c.want);
  }
}

TEST(ProcessUtils, WaitsWithTimeOutAndReportsExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t wait_ms;
    uint32_t want;
  } cases[] = {
      {"exit code", {"-c", "exit 7"}, ProcessUtils::kInfinite, 7},
      {"success", {"-c", "true"}, 5000, 0},
      {"ended by a signal", {"-c", "kill -TERM $$"}, 5000, ProcessUtils::kSignalExitBase + SIGTERM},
      // exec: the shell becomes the sleeper, so terminating it leaves no
      // orphan holding the test's output open for 30 s.
      {"still running at the time-out", {"-c", "exec sleep 30"}, 200, kStillActive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value none of the cases expects, so a call that forgets to store the exit code is noticed.
    uint32_t code = 12345;
    pid_t pid = 0;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ProcessUtils::StartProcess("/bin/sh", c.args, "", nullptr, true, c.wait_ms, &code, &pid));
    // For the sleeper, which runs 30 s, this bound shows that the wait ended at its 200 ms
    // time-out and not with the child.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(code, c.want);
    // A time-out does not end the child, so the test has to do it.
    if (code == kStillActive) {
      EXPECT_TRUE(ProcessUtils::TerminateProcessById(static_cast<uint32_t>(pid)));
      EXPECT_TRUE(GoneWithin(pid, 3000));
    }
  }
}

TEST(ProcessUtils, StartFailuresAndNoWait) {
  uint32_t code = 12345;
  // Cleared so that the ENOENT below can come only from this start.
  errno = 0;
  EXPECT_FALSE(ProcessUtils::StartProcess("/nonexistent/program", {}, "", nullptr, true, 1000, &code));
  EXPECT_EQ(errno, ENOENT);
  // The program exists here; the missing working directory alone must make the start fail, and the
  // exit code stays untouched.
  EXPECT_FALSE(ProcessUtils::StartProcess("/bin/true", {}, "/nonexistent/dir", nullptr, true, 1000, &code));
  EXPECT_EQ(code, 12345u);

  // Without waiting the call returns at once and leaves the code alone.
  pid_t pid = 0;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ProcessUtils::StartProcess("/bin/sleep", {"30"}, "", nullptr, false, 0, &code, &pid));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(code, 12345u);
  EXPECT_TRUE(ProcessUtils::TerminateProcessById(static_cast<uint32_t>(pid)));
  EXPECT_TRUE(GoneWithin(pid, 3000));  // reaped in the background
}

TEST(ProcessUtils, ChildInheritsOnlyStandardDescriptors) {
  TempDir dir;
  std::string marker = dir.File("leak-marker");
  WriteFile(marker, "x");
  int leaked = open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  // A number below 3 would be a standard descriptor, which the child is meant to inherit, and the
  // test would prove nothing.
  ASSERT_GE(leaked, 3);
  pid_t pid = 0;
  ASSERT_TRUE(ProcessUtils::StartProcess("/bin/sleep", {"30"}, "", nullptr, false, 0, nullptr, &pid));
  close(leaked);
  // The loader may still hold a library open right after exec: wait for the
  // program to settle, and never see the marker.
  std::set<std::string> fds;
  // Up to 200 rounds of 10 ms give the child about two seconds to settle; the loop ends early once
  // just 0, 1 and 2 are open.
  for (int i = 0; i < 200; ++i) {
    fds.clear();
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      fds.insert(e->d_name);
      char target[4096] = {};
      ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      // A descriptor closed between listing and readlink gives an empty string, which differs from
      // the marker and so is not taken for a leak.
      EXPECT_NE(n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string(), marker);
    }
    closedir(d);
    if (fds == std::set<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(ProcessUtils::TerminateProcessById(static_cast<uint32_t>(pid)));
}

// A folder the child (another user) can write its answers into.
std::string SharedDir(const TempDir& dir) {
  // The directory belongs to the user running the test, so a child running as nobody could not
  // create files in it without this.
  chmod(dir.path().c_str(), 0777);
  return dir.path();
}

TEST(ProcessUtils, StartsAsTheSessionUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  SessionEnv env;
  TempDir dir;
  std::string out = SharedDir(dir) + "/out";
  setenv("SUDO_UID", std::to_string(kNobody).c_str(), 1);
  uint32_t code = 12345;
  // "out" is a relative name, so finding it in the directory also proves that the working
  // directory was applied. The child's shell expands the variables, so they show the child's
  // environment.
  std::wstring args = L"-c \"id -u > out; id -G >> out; echo $HOME:$USER:$SUDO_UID >> out\"";
  ASSERT_EQ(ProcessUtils::CreateProcessAsLoggedOnUser(L"/bin/sh", args.c_str(),
                                                      platform::WideFromUtf8(dir.path()).c_str(), 1,
                                                      true, 10000, &code),
            1);
  EXPECT_EQ(code, 0u);
  // The user's id and groups only, and a fresh environment of the user's.
  EXPECT_EQ(ReadFile(out), "65534\n65534\n/nonexistent:nobody:\n");

  // Directly, as the brief form: `id -u` as nobody.
  ProcessUtils::UserIdentity nobody;
  ASSERT_TRUE(ProcessUtils::LookupUser(kNobody, &nobody));
  ASSERT_TRUE(ProcessUtils::StartProcess("/bin/sh", {"-c", "id -u > " + dir.path() + "/id"}, "/", &nobody,
                                         true, 10000, &code));
  EXPECT_EQ(ReadFile(dir.path() + "/id"), "65534\n");
}

TEST(ProcessUtils, NeverStartsTheProductAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  SessionEnv env;
  TempDir dir;
  // The directory is open to other users, so a missing marker means that nothing ran, not that
  // writing was forbidden.
  std::string marker = SharedDir(dir) + "/started";
  std::wstring args = platform::WideFromUtf8("-c \"touch " + marker + "\"");
  struct Case {
    const char* name;
    const char* sudo_uid;
  } cases[] = {
      {"session user is root", "0"},
      {"session user unknown", "4000000000"},
      {"session user not a number", "nobody"},
  };
  // Whether SUDO_UID names root, an id without an account or no number, both entry points must
  // refuse: they return 0, leave the exit code alone and create no marker.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SUDO_UID", c.sudo_uid, 1);
    uint32_t code = 12345;
    EXPECT_EQ(ProcessUtils::CreateProcessAsLoggedOnUser(L"/bin/sh", args.c_str(), nullptr, 1, true, 5000, &code), 0);
    EXPECT_EQ(ProcessUtils::CreateProcessUnelevated(L"/bin/sh", args.c_str(), nullptr, 1, true, 5000, &code), 0);
    EXPECT_EQ(code, 12345u);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
  }
  EXPECT_NE(common_test::GlobalLogText().find("CreateProcessWithTokenW error :"), std::string::npos);
}

// Builds a small file tree for each case and passes it as the root, so the machine's real sessions
// play no part. A usable SUDO_UID wins over an active session, and an unusable one ends the
// search. Otherwise an active session on a seat comes before one without, and runtime folders
// serve as the last resort. There "0" is not counted, so "0" and "65534" give 65534, while "1" and
// "65534" are ambiguous.
TEST(ProcessUtils, FindsTheSessionUser) {
  SessionEnv env;
  struct Session {
    const char* file;
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::vector<const char*> run_user;
    const char* sudo_uid;
    bool want_found;
    uid_t want_uid;
  } cases[] = {
      {"active session on a seat first",
       {{"c1", "UID=65534\nACTIVE=1\nSTATE=active\n"}, {"2", "UID=1\nSEAT=seat0\nACTIVE=1\nSTATE=active\n"}},
       {}, nullptr, true, 1},
      {"active session without a seat", {{"c1", "UID=65534\nACTIVE=1\nSTATE=online\n"}}, {}, nullptr, true, kNobody},
      {"inactive and closing sessions skipped; one runtime folder",
       {{"3", "UID=1\nSEAT=seat0\nACTIVE=0\n"}, {"4", "UID=1\nSEAT=seat0\nACTIVE=1\nSTATE=closing\n"}},
       {"0", "65534"}, nullptr, true, kNobody},
      {"greeter is nobody's session", {{"5", "UID=1\nSEAT=seat0\nACTIVE=1\nCLASS=greeter\n"}}, {}, nullptr, false, 0},
      {"several runtime folders are ambiguous", {}, {"1", "65534"}, nullptr, false, 0},
      {"sudo names the user", {{"2", "UID=1\nSEAT=seat0\nACTIVE=1\n"}}, {}, "65534", true, kNobody},
      {"unusable sudo value is not replaced by a guess", {{"2", "UID=1\nSEAT=seat0\nACTIVE=1\n"}}, {}, "x1", false, 0},
      {"nothing at all", {}, {}, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ASSERT_EQ(common_test::Run("mkdir -p " + root.File("run/systemd/sessions") + " " + root.File("run/user")), 0);
    for (const Session& s : c.sessions) WriteFile(root.File("run/systemd/sessions/") + s.file, s.text);
    // An empty file beside the session files, which must not be taken for a session or upset the
    // search.
    WriteFile(root.File("run/systemd/sessions/2.ref"), "");
    for (const char* u : c.run_user) ASSERT_EQ(mkdir((root.File("run/user/") + u).c_str(), 0700), 0);
    if (c.sudo_uid) {
      setenv("SUDO_UID", c.sudo_uid, 1);
    } else {
      // Clears what an earlier case may have set, since the environment outlives the loop round.
      unsetenv("SUDO_UID");
    }
    ProcessUtils::UserIdentity user;
    ASSERT_EQ(ProcessUtils::FindSessionUser(root.path(), &user), c.want_found);
    if (c.want_found) { EXPECT_EQ(user.uid, c.want_uid); }
  }
}

TEST(ProcessUtils, EndsOnlyProcessesStartedFromTheFolder) {
  TempDir dir;
  std::string dl = dir.File("dl");
  std::string sibling = dir.File("dl2");  // shares the prefix, not the folder
  // Copies the real sleep binary, with links resolved, so that the running image lies inside the
  // folder under test.
  ASSERT_EQ(common_test::Run("mkdir -p " + dl + "/sub " + sibling + " && cp \"$(readlink -f /bin/sleep)\" " + dl +
                "/sub/sleeper && cp \"$(readlink -f /bin/sleep)\" " + sibling + "/sleeper"),
            0);
  pid_t inside = 0, outside = 0;
  ASSERT_TRUE(ProcessUtils::StartProcess(dl + "/sub/sleeper", {"30"}, "", nullptr, false, 0, nullptr, &inside));
  ASSERT_TRUE(ProcessUtils::StartProcess(sibling + "/sleeper", {"30"}, "", nullptr, false, 0, nullptr, &outside));

  std::string image;
  ASSERT_TRUE(ProcessUtils::GetProcessImagePath(static_cast<uint32_t>(inside), &image));
  EXPECT_EQ(image, dl + "/sub/sleeper");
  bool listed = false;
  ProcessUtils::ForEachProcess([&](const ProcessUtils::ProcessEntry& e) {
    // Returning true has to end the walk: if it went on, the next process would overwrite `listed`
    // with false.
    listed = e.pid == static_cast<uint32_t>(inside) && e.name == "sleeper";
    return listed;
  });
  EXPECT_TRUE(listed);

  // The count is 1 because "dl2/sleeper" lies outside "dl", although its path starts with the same
  // letters; a bare prefix comparison would end both.
  EXPECT_EQ(ProcessUtils::TerminateProcessesUnderFolder(dl), 1);
  EXPECT_TRUE(GoneWithin(inside, 3000));
  EXPECT_EQ(kill(outside, 0), 0);
  // The ended program's file is also renamed, from "sleeper" to "sleeper123", so it can no longer
  // be started under its old path. The log line still gives the old one.
  EXPECT_NE(access((dl + "/sub/sleeper").c_str(), F_OK), 0);
  EXPECT_EQ(access((dl + "/sub/sleeper123").c_str(), F_OK), 0);
  EXPECT_NE(common_test::GlobalLogText().find("killed process(pid= " + std::to_string(inside) + "): " + dl +
                                              "/sub/sleeper"),
            std::string::npos);

  EXPECT_TRUE(ProcessUtils::TerminateProcessById(static_cast<uint32_t>(outside)));
  EXPECT_TRUE(GoneWithin(outside, 3000));
  // An empty or relative folder names no definite place, so nothing is ended and the count is 0.
  EXPECT_EQ(ProcessUtils::TerminateProcessesUnderFolder(""), 0);
  EXPECT_EQ(ProcessUtils::TerminateProcessesUnderFolder("relative/dir"), 0);
}

TEST(ProcessUtils, TerminateAndElevationBasics) {
  // For kill, pid 0 means the caller's whole process group, so passing it through would hit the
  // test itself.
  EXPECT_FALSE(ProcessUtils::TerminateProcessById(0));
  // This number lies above the highest pid Linux hands out, so it stands for a process that does
  // not exist.
  EXPECT_FALSE(ProcessUtils::TerminateProcessById(0x7FFFFFF0));
  // Both checks must agree with an effective user id of 0, whether the test runs as root or not.
  EXPECT_EQ(ProcessUtils::IsCurrentProcessRunasAdmin(), geteuid() == 0);
  EXPECT_EQ(ProcessUtils::IsUserAdministratorsGroup(), geteuid() == 0);
  std::string self;
  ASSERT_TRUE(ProcessUtils::GetProcessImagePath(static_cast<uint32_t>(getpid()), &self));
  char buf[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", buf, sizeof(buf) - 1), 0);
  EXPECT_EQ(self, buf);
}

}  // namespace
