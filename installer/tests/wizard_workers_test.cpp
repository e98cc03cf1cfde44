// The stage workers behind a real (headless) wizard window: real transfers
// from nginx over TLS in the test's own namespaces, real SHA-256 checks, real
// installers started from the download folder, and the close sequence.
#include "installer/wizard_workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/EncryptUtils.h"
#include "common/FileUtils.h"
#include "common/net/tests/net_test_helper.h"
#include "installer/download_folder.h"
#include "installer/main_wnd.h"
#include "platform/resource.h"
#include "platform/ui/test_driver.h"

namespace {

using Stage = WizardStages::Stage;
using net_test::ReadFile;
using net_test::WriteFile;

// The fixture's token maker hands out this same constant that the installer script compares with
// its second argument, so a token lost or altered on the way ends the script with exit code 21.
constexpr char kToken[] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// Names an environment variable whose value is the path of the file that receives the two process
// ids; unset, the program runs its tests as usual.
constexpr char kSleeperEnv[] = "WIZARD_WORKERS_SLEEPER_PIDS";

// A copy of this test program started as "the installer" with kSleeperEnv set
// becomes a sleeper: it starts a second sleeper of the same image, records
// both process ids and waits to be killed.
const bool g_is_sleeper = [] {
  // This initializer runs before main, so a copy started with the variable set never gets as far
  // as running tests of its own.
  const char* pid_file = getenv(kSleeperEnv);
  if (pid_file == nullptr) return false;
  // The forked child runs the same executable image and stays in the pause loop, so only the
  // parent goes on to write the file.
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  // Written after the fork, when both ids are known. The temporary stream is flushed and closed at
  // the end of this statement, and the closing newline is the mark by which the waiting test knows
  // that the line is complete.
  std::ofstream(pid_file) << getpid() << " " << child << "\n";
  // Bounds the parent's life if nothing kills it. _exit then leaves without static destructors or
  // exit handlers, and main is never entered.
  sleep(60);
  _exit(0);
}();

std::string Sha256Of(const std::string& bytes) { return EncryptUtils::GetContentHash(bytes, L"SHA256"); }

bool Alive(pid_t pid) {
  // A zombie counts as gone: it no longer runs.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // An empty read means that the process has no /proc entry any more, which counts as not alive.
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the right. In "12 (sh) Z 1" the last ')' is at index 6 and the state letter at index 8,
  // two further on.
  size_t p = stat.rfind(')');
  return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

// Keeps what the workers posted, in the order the window handled it.
class RecordingWnd : public CTrovaneerWnd {
 public:
  explicit RecordingWnd(WizardStages* stages) : CTrovaneerWnd(0, L"", stages) {}
  std::vector<std::pair<uint32_t, int32_t>> seen;

 protected:
  // Records first and forwards second, so a page shown by the base handler lands in `seen` after
  // the message that caused it; PageAfter depends on this order. The range test takes in every id
  // from kWmPageShown to kWmDiskSpaceResult, and the cast to 32 bits gives negative results their
  // sign back.
  intptr_t HandleCustomMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override {
    if (msg >= kWmPageShown && msg <= kWmDiskSpaceResult) seen.emplace_back(msg, static_cast<int32_t>(wparam));
    return CTrovaneerWnd::HandleCustomMessage(msg, wparam, lparam, handled);
  }
};

// Runs a real wizard window and its workers against a local nginx, with the check service,
// disk-space probe, token and product launch replaced by fakes in deps_. A test changes deps_
// before calling Open. list_, check_ok_ and not_supported_ are read through `this` whenever the
// fake check runs, so they may also change afterwards.
class WizardWorkersTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(net_test::World::Get().ok());
    mkdir(files_.File("slow").c_str(), 0755);
    nginx_ = std::make_unique<net_test::Nginx>(files_.path());
    // The server works on the directory itself, so files that Serve writes later need no restart.
    ASSERT_TRUE(nginx_->Start());
    deps_ = WizardWorkers::DefaultDeps();
    // The trailing slash belongs to the value, and FolderFile must build its paths under this same
    // directory to meet the workers' download folder.
    deps_.temp_dir = [this] { return temp_.path() + "/"; };
    // Stands in for the request to the service. The unsupported flag is set even when the check
    // fails, because the stage needs it to tell "not supported" from a plain failure; the list is
    // filled only on success.
    deps_.get_download_infos = [this](DownloadInfoList* list, bool* not_supported, const CancelSignal&) {
      *not_supported = not_supported_;
      if (!check_ok_) return false;
      *list = list_;
      return true;
    };
    // Every file "probes" at one byte: the check passes without requests.
    deps_.disk_space_inputs = [](const CancelSignal&) {
      DiskSpaceInputs in = DefaultDiskSpaceInputs();
      in.probe = [](const std::wstring&) { return int64_t{1}; };
      return in;
    };
    // A fixed token lets the installer script know in advance which argument to expect.
    deps_.installer_options.make_token = [](std::wstring* t) {
      *t = Utf8ToWString(kToken);
      return true;
    };
    // Keeps a successful install from starting a product on the test machine.
    deps_.launch_product = [] { return false; };
  }
  void TearDown() override {
    // On failure the last 4000 bytes of the log are printed: a log of 10000 bytes starts at offset
    // 6000, a shorter one at 0.
    if (HasFailure()) {
      std::string log = net_test::LogText();
      std::cerr << "--- log tail ---\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    // A test that stopped at an ASSERT may leave its window open, so it is closed here while the
    // workers it points to still exist. wnd_ is null when Open was never reached.
    if (wnd_ && wnd_->is_window()) {
      wnd_->Close(1);
      Pump();
    }
  }

  // Creates the workers and the window (after the deps are final).
  void Open() {
    // Table tests call Open once per case. This assignment destroys the previous workers while the
    // previous window object still exists, so each case has to close its window before the next
    // one opens.
    workers_ = std::make_unique<WizardWorkers>(deps_);
    // A new window also means an empty `seen`, so one case never counts the messages of another.
    wnd_ = std::make_unique<RecordingWnd>(workers_.get());
    platform::ResourceView skin{};
    ASSERT_TRUE(platform::FindResource(CTrovaneerWnd::kSkinResource, &skin));
    ASSERT_TRUE(wnd_->CreateWizardFromZip(skin.data, skin.size, ui::Backend::kHeadless));
    // The driver needs the created window, and Pump needs the driver, hence this order; the first
    // Pump handles what the creation left in the queue.
    driver_ = std::make_unique<ui::TestDriver>(wnd_.get());
    Pump();
  }
  void Pump() { driver_->Pump(); }
  // Handles messages until `cond` holds (bounded).
  bool PumpUntil(const std::function<bool()>& cond, int timeout_ms = 20000) {
    // The steady clock keeps the limit independent of changes to the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      // Messages are handled on the calling thread before each look at `cond`, so conditions can
      // read `seen` without a lock. With a timeout of 0 neither happens and the result is false.
      Pump();
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  int Page() const { return wnd_->current_page(); }
  bool Seen(uint32_t msg, int32_t value) const {
    for (const auto& m : wnd_->seen) {
      if (m.first == msg && m.second == value) return true;
    }
    return false;
  }
  // Keeps order and duplicates, so comparing the result with a one-element vector also proves that
  // the message came exactly once.
  std::vector<int32_t> Values(uint32_t msg) const {
    std::vector<int32_t> v;
    for (const auto& m : wnd_->seen) {
      if (m.first == msg) v.push_back(m.second);
    }
    return v;
  }

  // A package file on nginx and its list entry.
  void Serve(const std::string& name, const std::string& bytes, bool main = false,
             const std::string& dir = "", std::string hash = "") {
    // The file goes directly into the served directory whatever `dir` says; `dir` changes only the
    // URL, and with it the way nginx answers.
    WriteFile(files_.File(name), bytes);
    chmod(files_.File(name).c_str(), 0755);
    DownloadFileInfo f;
    f.name = Utf8ToWString(name);
    f.url = Utf8ToWString(nginx_->Url(dir + "/" + name));
    // An empty `hash` means the true digest of the bytes; a test passes another value to provoke a
    // mismatch.
    f.hash = hash.empty() ? Sha256Of(bytes) : hash;
    f.main = main;
    // Entries are keyed by name, so serving the same name again replaces the earlier entry.
    list_.files[f.name] = f;
  }
  // A shell installer that wants "/s /f<token>" and leaves a marker.
  std::string Installer(int exit_code, const std::string& extra = "") {
    // Exit codes 20 and 21 tell a wrong first argument from a wrong second one. `extra` runs
    // before the marker is written, so "exec sleep 30" replaces the shell and the marker never
    // appears.
    return "#!/bin/sh\n[ \"$1\" = /s ] || exit 20\n[ \"$2\" = \"/f" + std::string(kToken) +
           "\" ] || exit 21\n" + extra + "echo installed > '" + temp_.File("installed") + "'\nexit " +
           std::to_string(exit_code) + "\n";
  }
  // The check page; a list with files leads on to the download page by the
  // window's own one-second timer.
  void CheckThenDownload() { wnd_->ShowPage(kPageCheckEnv); }
  void RunCheck() {
    wnd_->ShowPage(kPageCheckEnv);
    // The condition looks at the whole of `seen`, so a check result from an earlier run would
    // satisfy it at once; call this on a newly opened window or after clearing the record.
    ASSERT_TRUE(PumpUntil([&] { return !Values(kWmCheckResult).empty(); }));
    Pump();
  }
  // The page shown right after the first `msg`.
  int PageAfter(uint32_t msg) const {
    // The flag stays set from the first match on, and the next kWmPageShown gives the answer; -1
    // means that no page followed.
    bool after = false;
    for (const auto& m : wnd_->seen) {
      if (m.first == msg) after = true;
      if (after && m.first == kWmPageShown) return m.second;
    }
    return -1;
  }
  // The folder is there only once Open has run, so tests put old copies into it after that call.
  std::string FolderFile(const std::string& name) const {
    return temp_.path() + "/" + kDownloadFolderName + "/" + name;
  }
  int Requests(const std::string& name) const {
    std::string log = nginx_->access_log();
    int n = 0;
    // The slash in front and the space behind bound the name: "/big.bin " does not match a request
    // for "/big.bin.part". A prefix such as /slow still matches, and failed requests count too.
    for (size_t p = log.find("/" + name + " "); p != std::string::npos; p = log.find("/" + name + " ", p + 1)) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the server stops before the directories it uses are
  // removed.
  net_test::TempDir files_;
  net_test::TempDir temp_;
  std::unique_ptr<net_test::Nginx> nginx_;
  WizardWorkers::Deps deps_;
  DownloadInfoList list_;
  bool check_ok_ = true;
  bool not_supported_ = false;
  // Declared before the window and the driver because both depend on it in turn: destruction takes
  // the driver first, then the window, then the workers.
  std::unique_ptr<WizardWorkers> workers_;
  std::unique_ptr<RecordingWnd> wnd_;
  std::unique_ptr<ui::TestDriver> driver_;
  // Optional hook that DownloadStageResults runs between Open and the first page, for cases that
  // plant something in the new download folder.
  std::function<void()> pre_folder_;
};

TEST_F(WizardWorkersTest, CheckStagePostsItsResult) {
  struct Case {
    const char* name;
    bool ok;
    bool not_supported;
    bool with_file;
    int32_t want_param;
    int want_page;
  };
  const Case cases[] = {
      {"list with files", true, false, true, 0, kPageCheckEnvFinish},
      {"service says unsupported", false, true, false, 1, kPageErrorCheckNotSupport},
      // A failed request posts a failure value, never 0.
      {"request failed", false, false, false, kCheckStageFailed, kPageErrorCheckFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_ = {};
    if (c.with_file) Serve("setup.exe", Installer(0), true);
    check_ok_ = c.ok;
    not_supported_ = c.not_supported;
    Open();
    wnd_->ShowPage(kPageCheckEnv);
    // Waiting for the page to change means that the result has been both posted and handled.
    ASSERT_TRUE(PumpUntil([&] { return Page() != kPageCheckEnv; }));
    EXPECT_EQ(Page(), c.want_page);
    EXPECT_EQ(Values(kWmCheckResult), std::vector<int32_t>{c.want_param});
    // The stage result is the same for "unsupported" and "request failed", as both requests return
    // false; only the posted values, 1 and kCheckStageFailed, tell them apart.
    EXPECT_EQ(workers_->last_result(Stage::kCheck), c.ok ? kCheckStageOk : kCheckStageFailed);
    EXPECT_EQ(workers_->DownloadFileCount(), c.ok ? 1u : 0u);
    // Closes this case's window before the next Open replaces its workers.
    wnd_->Close(1);
    Pump();
  }
}

// Every stage runs on its own thread and reports only through the window.
TEST_F(WizardWorkersTest, WholeRunPostsFromWorkerThreads) {
  Serve("a.bin", std::string(300000, 'a'));
  Serve("setup.exe", Installer(0), true);
  // Needs no lock: the check and install stages run one after the other, and the test thread reads
  // the vector only after the last page has appeared.
  std::vector<std::thread::id> threads;
  // The earlier function is kept in a variable of its own; a wrapper that called the deps_ member
  // would call itself.
  auto get = deps_.get_download_infos;
  deps_.get_download_infos = [&](DownloadInfoList* l, bool* ns, const CancelSignal& c) {
    threads.push_back(std::this_thread::get_id());
    return get(l, ns, c);
  };
  auto run = deps_.run_installer;
  deps_.run_installer = [&](const std::wstring& p, const std::string& h, const InstallProgressFn& pr,
                            const InstallerRunOptions& o, int* code) {
    threads.push_back(std::this_thread::get_id());
    return run(p, h, pr, o, code);
  };
  Open();
  CheckThenDownload();
  // The error pages have ids from kPageErrorCheckFail upward, so a failed stage ends the wait at
  // once instead of running into the timeout.
  ASSERT_TRUE(PumpUntil([&] { return Page() == kPageFinished || Page() >= kPageErrorCheckFail; }));
  EXPECT_EQ(Page(), kPageFinished);
  // One entry from the check and one from the installer: neither stage ran twice.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_EQ(ReadFile(temp_.File("installed")), "installed\n");
  // Two files of equal share: the bar never goes back nor past 100.
  std::vector<int32_t> pct = Values(kWmDownloadPercent);
  for (size_t i = 1; i < pct.size(); ++i) EXPECT_GE(pct[i], pct[i - 1]);
  for (int32_t p : pct) EXPECT_LE(p, 100);
  EXPECT_TRUE(Seen(kWmDownloadResult, 0));
  EXPECT_TRUE(Seen(kWmInstallPercent, 100));
  EXPECT_TRUE(Seen(kWmInstallResult, 0));
  // Taken before the close, since the path is needed afterwards to see that the folder is gone. It
  // ends in a slash, which is why the installer path below is a plain concatenation.
  const std::string folder = workers_->download_folder();
  EXPECT_TRUE(IsPrivateDirectory(folder));
  EXPECT_EQ(WStringToUtf8(workers_->main_installer_path()), folder + "setup.exe");
  wnd_->Close(1);
  Pump();
  EXPECT_FALSE(wnd_->is_window());
  struct stat st;
  EXPECT_NE(lstat(folder.c_str(), &st), 0) << "download folder left behind";
}


TEST_F(WizardWorkersTest, DownloadStageResults) {
  struct Case {
    const char* name;
    std::function<void(WizardWorkersTest*)> arrange;  // files served and left in the folder
    int32_t want;
    int want_page;
  };
  const Case cases[] = {
      {"empty list", [](WizardWorkersTest*) {}, kDownloadStageOk, kPageInstalling},
      {"server answers 404",
       [](WizardWorkersTest* t) {
         t->Serve("a.bin", "abc");
         // The digest stays right and only the address leads nowhere, so the failure can come from
         // nothing but the transfer.
         t->list_.files[L"a.bin"].url = Utf8ToWString(t->nginx_->Url("/gone/a.bin"));
       },
       kDownloadStageTransferFailed, kPageErrorDownloadFail},
      {"hash differs", [](WizardWorkersTest* t) { t->Serve("a.bin", "abc", false, "", std::string(64, '0')); },
       kDownloadStageHashMismatch, kPageErrorDownloadFail},
      {"old copy cannot be deleted",
       [](WizardWorkersTest* t) {
         t->Serve("a.bin", "abc");
         std::string dir = t->FolderFile("a.bin");
         // `dir` is captured by value because the hook runs after this lambda has returned. A
         // directory with a file in it takes the place of the old copy, and neither unlink nor
         // rmdir can remove that.
         t->pre_folder_ = [dir] {
           mkdir(dir.c_str(), 0700);
           WriteFile(dir + "/x", "x");
         };
       },
       kDownloadStageDeleteFailed, kPageErrorDownloadFail},
      {"a name from the service that is not a plain file name",
       [](WizardWorkersTest* t) {
         t->Serve("a.bin", "abc");
         DownloadFileInfo f = t->list_.files[L"a.bin"];
         t->list_.files.clear();
         // Only the map key changes; the entry's own name still reads a.bin. Joined to the
         // download folder, this key would lead one level up to temp_/escape.bin, the path checked
         // for each case below.
         t->list_.files[L"../escape.bin"] = f;
       },
       kDownloadStageTransferFailed, kPageErrorDownloadFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_ = {};
    // Cleared for each case, since the fixture object lives through the whole table.
    pre_folder_ = nullptr;
    c.arrange(this);
    Open();
    if (pre_folder_) pre_folder_();
    if (list_.files.empty()) {
      // The check fails on an empty list; the download page is shown directly.
      // The disk-space check refuses an empty list; the retry skips it.
      RunCheck();
      wnd_->ShowPage(kPageDownloading);
      ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDiskSpaceResult).empty(); }));
      EXPECT_EQ(Values(kWmDiskSpaceResult), std::vector<int32_t>{kDiskSpaceBadInput});
      wnd_->ShowPage(kPageDownloading);
    } else {
      CheckThenDownload();
    }
    ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDownloadResult).empty(); }));
    Pump();
    EXPECT_EQ(Values(kWmDownloadResult), std::vector<int32_t>{c.want});
    EXPECT_EQ(PageAfter(kWmDownloadResult), c.want_page);
    struct stat st;
    EXPECT_NE(lstat((temp_.path() + "/escape.bin").c_str(), &st), 0);
    wnd_->Close(1);
    Pump();
  }
}

// A verified file is kept: the first of two posts 50 % without a transfer,
// a wrong old copy is replaced, and a retry fetches only what is missing.
TEST_F(WizardWorkersTest, VerifiedFilesAreReusedAndWrongOnesReplaced) {
  // b comes slowly (2 MB/s), so it reports progress on the way.
  const std::string a(200000, 'a'), b(3 << 20, 'b');
  Serve("a.bin", a);
  Serve("b.bin", b, false, "/slow");
  Open();
  // Has to follow Open, which makes the download folder anew and would discard copies put there
  // earlier.
  WriteFile(FolderFile("a.bin"), a);
  WriteFile(FolderFile("b.bin"), "stale");
  CheckThenDownload();
  ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDownloadResult).empty(); }));
  EXPECT_EQ(Values(kWmDownloadResult), std::vector<int32_t>{0});
  // No request at all shows that the copy was accepted by its digest alone.
  EXPECT_EQ(Requests("a.bin"), 0);
  EXPECT_GE(Requests("b.bin"), 1);
  EXPECT_EQ(ReadFile(FolderFile("b.bin")), b);
  std::vector<int32_t> pct = Values(kWmDownloadPercent);
  ASSERT_GE(pct.size(), 2u);
  // With two files of equal share, finishing the first without a transfer gives 1 of 2, or 50.
  EXPECT_EQ(pct.front(), 50);
  for (size_t i = 1; i < pct.size(); ++i) {
    EXPECT_GE(pct[i], pct[i - 1]);
    EXPECT_LE(pct[i], 100);
  }

  // Retry after a failure: b is gone from the server, a stays verified.
  wnd_->seen.clear();
  // With its verified copy gone, b.bin has to be fetched again, this time from an address that
  // fails.
  unlink(FolderFile("b.bin").c_str());
  list_.files[L"b.bin"].url = Utf8ToWString(nginx_->Url("/gone/b.bin"));
  CheckThenDownload();
  ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDownloadResult).empty(); }));
  EXPECT_EQ(Values(kWmDownloadResult), std::vector<int32_t>{kDownloadStageTransferFailed});
  // The access log covers both runs, so 0 means that a.bin was not requested in either.
  EXPECT_EQ(Requests("a.bin"), 0);
}

// A report without a total divides by nothing: it is skipped.
TEST_F(WizardWorkersTest, ProgressWithoutTotalIsSkipped) {
  Serve("a.bin", "abc");
  deps_.download_file = [](const std::wstring&, const std::wstring& path, ProgressFunction progress,
                           const CancelSignal&) {
    // The zero total must produce no message, while 1 of 4 bytes of the only file gives 25. The
    // expected list holds just that value, so finishing the file adds no post of its own.
    progress(10, 0, 0);
    progress(1, 4, 0);
    // The content has to match the digest in the list, otherwise the stage would end in a hash
    // mismatch.
    WriteFile(WStringToUtf8(path), "abc");
    return true;
  };
  Open();
  CheckThenDownload();
  ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDownloadResult).empty(); }));
  EXPECT_EQ(Values(kWmDownloadPercent), std::vector<int32_t>{25});
}

TEST_F(WizardWorkersTest, InstallerOutcomesReachTheirPages) {
  struct Case {
    const char* name;
    std::string script;                   // empty: no main file in the list
    std::function<void(WizardWorkers::Deps*)> tweak;
    int32_t want;
    int want_page;
  };
  auto fail_wait = [](WizardWorkers::Deps* d) {
    // The lambda keeps its own copy of the earlier function, because it runs long after this
    // helper has returned.
    auto run = d->run_installer;
    d->run_installer = [run](const std::wstring& p, const std::string& h, const InstallProgressFn& pr,
                             const InstallerRunOptions& o, int* code) {
      // The options arrive as const, so the wait function is replaced in a copy.
      InstallerRunOptions failing = o;
      failing.wait = [](int, int) { return InstallerWait::kFailed; };
      return run(p, h, pr, failing, code);
    };
  };
  const Case cases[] = {
      {"installer succeeds", Installer(0), nullptr, kInstallOk, kPageFinished},
      {"no main installer", "", nullptr, kInstallNoInstaller, kPageErrorInstallFail},
      {"no hand-off token", Installer(0),
       [](WizardWorkers::Deps* d) { d->installer_options.make_token = [](std::wstring*) { return false; }; },
       kInstallNoToken, kPageErrorInstallFail},
      {"installer cannot start", "not a program\n", nullptr, kInstallStartFailed, kPageErrorInstallFail},
      {"exit code lost", Installer(0),
       [](WizardWorkers::Deps* d) {
         auto run = d->run_installer;
         // With SIGCHLD ignored the kernel reaps the installer itself.
         d->run_installer = [run](const std::wstring& p, const std::string& h, const InstallProgressFn& pr,
                                  const InstallerRunOptions& o, int* code) {
           // With SIGCHLD ignored, a finished child leaves no status to collect, so waiting for it
           // cannot deliver an exit code. The setting holds for the whole process and is put back
           // once the run returns.
           struct sigaction ign {}, old {};
           ign.sa_handler = SIG_IGN;
           sigaction(SIGCHLD, &ign, &old);
           bool ok = run(p, h, pr, o, code);
           sigaction(SIGCHLD, &old, nullptr);
           return ok;
         };
       },
       kInstallExitCodeUnread, kPageErrorInstallFail},
      {"installer fails", Installer(3), nullptr, kInstallFailedExit, kPageErrorInstallFail},
      {"installer swapped after its check", Installer(0),
       [](WizardWorkers::Deps* d) {
         auto run = d->run_installer;
         d->run_installer = [run](const std::wstring& p, const std::string& h, const InstallProgressFn& pr,
                                  const InstallerRunOptions& o, int* code) {
           // Replaces the downloaded file after the download stage verified it but before the run.
           // The new script would exit with 0, so only a second digest check at start can turn
           // this into kInstallNoInstaller.
           WriteFile(WStringToUtf8(p), "#!/bin/sh\nexit 0\n");
           return run(p, h, pr, o, code);
         };
       },
       kInstallNoInstaller, kPageErrorInstallFail},
      {"installer never ends", Installer(0, "exec sleep 30\n"),
       [](WizardWorkers::Deps* d) {
         // Four steps of 50 ms make a limit of about 200 ms, far below the script's 30 seconds of
         // sleep.
         d->installer_options.wait_step_ms = 50;
         d->installer_options.wait_steps = 4;
       },
       kInstallTimedOut, kPageErrorInstallFail},
      {"waiting fails", Installer(0), fail_wait, kInstallWaitFailed, kPageErrorInstallNotSupport},
  };
  // Each case starts again from this copy, otherwise the wrappers of earlier cases would pile up.
  const WizardWorkers::Deps base = deps_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_ = {};
    deps_ = base;
    // An ordinary file keeps the list from being empty, so the case without a main installer still
    // passes the check and download stages.
    Serve("data.bin", "data");
    if (!c.script.empty()) {
      Serve("setup.exe", c.script, true);
      if (c.script == "not a program\n") chmod(files_.File("setup.exe").c_str(), 0644);
    }
    if (c.tweak) c.tweak(&deps_);
    // A marker from an earlier successful case would make a refused installer look as if it had
    // run.
    unlink(temp_.File("installed").c_str());
    Open();
    CheckThenDownload();
    ASSERT_TRUE(PumpUntil([&] { return !Values(kWmInstallResult).empty(); }));
    Pump();
    // Each case must get through the download, so the differing result can only come from the
    // install stage.
    EXPECT_EQ(Values(kWmDownloadResult), std::vector<int32_t>{0});
    EXPECT_EQ(Values(kWmInstallResult), std::vector<int32_t>{c.want});
    EXPECT_EQ(PageAfter(kWmInstallResult), c.want_page);
    // Only the verified installer ever runs.
    if (c.want == kInstallOk) {
      EXPECT_EQ(ReadFile(temp_.File("installed")), "installed\n");
    }
    if (c.want == kInstallNoInstaller) {
      // The missing marker reads as an empty string, which shows that neither the original nor the
      // swapped script left its mark.
      EXPECT_EQ(ReadFile(temp_.File("installed")), "");
    }
    wnd_->Close(1);
    Pump();
  }
}

TEST_F(WizardWorkersTest, RunningStageIsNotStartedTwiceAndItsSlotIsReused) {
  Serve("a.bin", "abc");
  // Holds the first check inside its callback, so the second start is certain to meet a running
  // stage.
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  deps_.get_download_infos = [&](DownloadInfoList* l, bool*, const CancelSignal&) {
    ++calls;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *l = list_;
    return true;
  };
  Open();
  EXPECT_EQ(workers_->StartWorker(Stage::kCheck, wnd_.get()), WizardStages::StartResult::kStarted);
  EXPECT_EQ(workers_->StartWorker(Stage::kCheck, wnd_.get()), WizardStages::StartResult::kStillRunning);
  release = true;
  // Besides freeing the slot, the wait makes sure that the worker no longer uses this test's local
  // variables.
  ASSERT_TRUE(workers_->WaitForStage(Stage::kCheck, 5000));
  EXPECT_EQ(workers_->StartWorker(Stage::kCheck, wnd_.get()), WizardStages::StartResult::kStarted);
  ASSERT_TRUE(workers_->WaitForStage(Stage::kCheck, 5000));
  // Three starts but two calls: the refused one never reached the callback.
  EXPECT_EQ(calls.load(), 2);
}

// Closing mid-transfer: the cancel comes first and stops the running
// transfer at once (24 MiB at 2 MiB/s would need 12 s), the worker posts
// nothing more, and the folder with the partial file goes.
TEST_F(WizardWorkersTest, ClosingDuringDownloadCancelsAndRemovesTheFolder) {
  Serve("big.bin", std::string(24 << 20, 'x'), false, "/slow");
  Serve("next.bin", "never fetched");
  Open();
  CheckThenDownload();
  const std::string part = FolderFile("big.bin.part");
  // A partial file with bytes in it proves that the transfer is under way; closing earlier could
  // miss the case under test.
  ASSERT_TRUE(PumpUntil([&] {
    struct stat st;
    return stat(part.c_str(), &st) == 0 && st.st_size > 0;
  }));
  const std::string folder = workers_->download_folder();
  auto t0 = std::chrono::steady_clock::now();
  wnd_->Close(1);
  Pump();
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(wnd_->is_window());
  EXPECT_TRUE(workers_->cancelled());
  // The stage keeps its result for the caller even though no message carries it to the window.
  EXPECT_EQ(workers_->last_result(Stage::kDownload), kDownloadStageClosing);
  EXPECT_TRUE(Values(kWmDownloadResult).empty());
  struct stat st;
  EXPECT_NE(lstat(folder.c_str(), &st), 0);
  // No grace before the cancel: the close is done well within a second.
  EXPECT_LT(waited, std::chrono::milliseconds(1000));
  EXPECT_EQ(Requests("next.bin"), 0);
  // The text must equal the logged line byte for byte, spelling included.
  EXPECT_NE(net_test::LogText().find("dl errro110"), std::string::npos);
}

// The disk-space check's probes run on a worker: while a probe blocks, the
// window keeps handling its messages, and the download starts only after
// the check's result arrived.
TEST_F(WizardWorkersTest, DiskSpaceCheckRunsOffTheUiThread) {
  Serve("a.bin", "abc");
  std::atomic<bool> release{false};
  std::atomic<bool> probing{false};
  // Written before `probing` is set and read only after it was seen true, so the atomic flag
  // orders the two accesses. The comparison also has to come before `release`, while the worker is
  // still held in the probe.
  std::thread::id probe_thread;
  deps_.disk_space_inputs = [&](const CancelSignal&) {
    DiskSpaceInputs in = DefaultDiskSpaceInputs();
    in.probe = [&](const std::wstring&) {
      probe_thread = std::this_thread::get_id();
      probing = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return int64_t{3};
    };
    return in;
  };
  Open();
  CheckThenDownload();
  ASSERT_TRUE(PumpUntil([&] { return probing.load(); }));
  // The UI thread is free: a posted message is handled while the probe blocks.
  ASSERT_TRUE(wnd_->PostStageMessage(kWmDownloadPercent, 7));
  // The short limit is enough, because the probe stays blocked until `release` and only a free
  // window thread can handle the message.
  ASSERT_TRUE(PumpUntil([&] { return Seen(kWmDownloadPercent, 7); }, 2000));
  EXPECT_EQ(Page(), kPageDownloading);
  EXPECT_EQ(Requests("a.bin"), 0);
  EXPECT_NE(probe_thread, std::this_thread::get_id());
  release = true;
  ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDownloadResult).empty(); }));
  EXPECT_EQ(Values(kWmDiskSpaceResult), std::vector<int32_t>{0});
  EXPECT_EQ(Values(kWmDownloadResult), std::vector<int32_t>{0});
}

// A shortage reported by the worker's check leads to its page; no transfer.
TEST_F(WizardWorkersTest, DiskSpaceShortageFromTheWorker) {
  Serve("a.bin", "abc");
  deps_.disk_space_inputs = [](const CancelSignal&) {
    DiskSpaceInputs in = DefaultDiskSpaceInputs();
    // 2 to the power of 62 still fits a signed 64-bit integer but exceeds the free space of a real
    // disk.
    in.probe = [](const std::wstring&) { return int64_t{1} << 62; };
    return in;
  };
  Open();
  CheckThenDownload();
  ASSERT_TRUE(PumpUntil([&] { return Page() == kPageErrorDownloadSpaceNotEnough; }));
  EXPECT_EQ(Values(kWmDiskSpaceResult), std::vector<int32_t>{kDiskSpaceDownloadShort});
  EXPECT_EQ(Requests("a.bin"), 0);
}

// Closing while the installer runs: at once the installer and
// what it started from the download folder are ended, then the folder goes.
TEST_F(WizardWorkersTest, ClosingDuringInstallEndsItsProcesses) {
  // The installer is this very program, so the digest check passes on a genuine executable that
  // turns into a sleeper when started.
  std::string self = ReadFile("/proc/self/exe");
  ASSERT_FALSE(self.empty());
  Serve("setup.exe", self, true);
  const std::string pid_file = temp_.File("pids");
  // Waits that came back without the installer ending or timing out: the
  // cancelled one must end the wait loop (and its kill) at once.
  auto cut_waits = std::make_shared<std::atomic<int>>(0);
  auto run = deps_.run_installer;
  deps_.run_installer = [run, cut_waits](const std::wstring& p, const std::string& h, const InstallProgressFn& pr,
                                         const InstallerRunOptions& o, int* code) {
    InstallerRunOptions counted = o;
    counted.wait = [wait = o.wait, cut_waits](int pidfd, int timeout_ms) {
      InstallerWait w = wait(pidfd, timeout_ms);
      if (w != InstallerWait::kTimedOut && w != InstallerWait::kEnded) ++*cut_waits;
      return w;
    };
    return run(p, h, pr, counted, code);
  };
  Open();
  CheckThenDownload();
  // The limit is longer than usual because the whole test executable has to be transferred.
  ASSERT_TRUE(PumpUntil([&] { return !Values(kWmDownloadResult).empty(); }, 60000));
  // Affects only processes started from now on: this one evaluated g_is_sleeper before main.
  setenv(kSleeperEnv, pid_file.c_str(), 1);
  ASSERT_TRUE(PumpUntil([&] { return ReadFile(pid_file).find('\n') != std::string::npos; }));
  unsetenv(kSleeperEnv);
  pid_t installer = 0, child = 0;
  ASSERT_EQ(sscanf(ReadFile(pid_file).c_str(), "%d %d", &installer, &child), 2);
  EXPECT_TRUE(Alive(installer));
  EXPECT_TRUE(Alive(child));
  const std::string folder = workers_->download_folder();
  auto t0 = std::chrono::steady_clock::now();
  wnd_->Close(1);
  Pump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_TRUE(workers_->cancelled());
  EXPECT_TRUE(Values(kWmInstallResult).empty());
  // Allows up to 100 steps of 20 ms, about 2 seconds, for the kernel to end both processes after
  // the close.
  for (int i = 0; i < 100 && (Alive(installer) || Alive(child)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Alive(installer));
  EXPECT_FALSE(Alive(child));
  struct stat st;
  EXPECT_NE(lstat(folder.c_str(), &st), 0);
  // Exactly one wait was cut short; a higher count would mean that the loop went on waiting after
  // the cancel.
  EXPECT_EQ(cut_waits->load(), 1);
}

TEST(DownloadFolder, MadeFreshAndPrivateWhateverWasThere) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& outside)> plant;
  };
  // Each case plants something at the folder's path before it is prepared. The links lead to a
  // directory holding the file `keep`, which shows whether a deletion followed them.
  const Case cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}},
      {"an earlier run's folder",
       [](const std::string& p, const std::string&) {
         mkdir(p.c_str(), 0755);
         mkdir((p + "/sub").c_str(), 0755);
         WriteFile(p + "/sub/f", "x");
         WriteFile(p + "/setup.exe", "x");
       }},
      {"a link to another folder",
       [](const std::string& p, const std::string& outside) { symlink(outside.c_str(), p.c_str()); }},
      {"a plain file", [](const std::string& p, const std::string&) { WriteFile(p, "x"); }},
      {"a folder holding links outward",
       [](const std::string& p, const std::string& outside) {
         mkdir(p.c_str(), 0777);
         symlink(outside.c_str(), (p + "/dirlink").c_str());
         symlink((outside + "/keep").c_str(), (p + "/filelink").c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_test::TempDir tmp;
    net_test::TempDir outside;
    WriteFile(outside.File("keep"), "keep");
    const std::string path = tmp.path() + "/" + kDownloadFolderName;
    c.plant(path, outside.path());
    std::string folder = PrepareDownloadFolder(tmp.path() + "/");
    // The folder comes back with a trailing slash, ready for a file name to be appended.
    EXPECT_EQ(folder, path + "/");
    EXPECT_TRUE(IsPrivateDirectory(path));
    // The -A option lists hidden names as well, so empty output means that nothing planted is
    // left.
    EXPECT_EQ(net_test::RunOutput("ls -A '" + path + "'"), "");
    EXPECT_EQ(ReadFile(outside.File("keep")), "keep");
    EXPECT_TRUE(RemoveDirectoryTree(folder));
    // Checked again after the removal, which must also leave everything outside the folder alone.
    EXPECT_EQ(ReadFile(outside.File("keep")), "keep");
  }
}

}  // namespace
