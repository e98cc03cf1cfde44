#include "installer/disk_space.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "common/ProcessUtils.h"
#include "platform/temp_files.h"
#include "platform/utf.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

std::wstring W(const std::string& s) { return platform::WideFromUtf8(s); }

class TempRoot {
 public:
  TempRoot() {
    std::string templ = "/tmp/velunai_diskXXXXXX";
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~TempRoot() {
    if (!path_.empty()) platform::RemoveTreeNoFollow(path_);
  }
  std::string Dir(const std::string& name) const {
    std::string d = path_ + "/" + name;
    mkdir(d.c_str(), 0700);
    return d;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A tmpfs of a known size: its free space is exactly that size.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, uint64_t bytes) : dir_(dir) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  std::string Sub(const std::string& name) const {
    std::string d = dir_ + "/" + name;
    mkdir(d.c_str(), 0700);
    return d;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// 100, 200 and 300 MiB, the last flagged main.
DownloadFileMap ThreeFiles() {
  DownloadFileMap files;
  files[L"a.bin"] = DownloadFileInfo{L"a.bin", L"https://dl.example/a.bin", "", false};
  files[L"b.bin"] = DownloadFileInfo{L"b.bin", L"https://dl.example/b.bin", "", false};
  files[L"c.exe"] = DownloadFileInfo{L"c.exe", L"https://dl.example/c.exe", "", true};
  return files;
}

int64_t ThreeFileLengths(const std::wstring& url) {
  if (url == L"https://dl.example/a.bin") return 100 * kMiB;
  if (url == L"https://dl.example/b.bin") return 200 * kMiB;
  if (url == L"https://dl.example/c.exe") return 300 * kMiB;
  return -1;
}

TEST(DiskSpace, CodesFromFileSystemsOfKnownSize) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char* name;
    uint64_t temp_mib;
    uint64_t install_mib;  // 0: the Program Files folder is on the temp file system
    bool want_ok;
    int want_code;
  } cases[] = {
      {"one drive: main + 1.5 x download + download fits", 1800, 0, true, kDiskSpaceOk},
      {"one drive: a MiB short", 1799, 0, false, kDiskSpaceInstallShort},
      {"one drive: not even the download fits", 599, 0, false, kDiskSpaceDownloadShort},
      {"two drives: 900 and 900", 900, 900, true, kDiskSpaceOk},
      {"two drives: temp a MiB short", 899, 900, false, kDiskSpaceInstallShort},
      {"two drives: install a MiB short", 900, 899, false, kDiskSpaceInstallShort},
      {"two drives: 500 for a 600 download", 500, 100000, false, kDiskSpaceDownloadShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    Tmpfs temp_fs(root.Dir("temp"), c.temp_mib * kMiB);
    if (!temp_fs.mounted()) GTEST_SKIP() << "tmpfs mount refused";
    std::unique_ptr<Tmpfs> install_fs;
    DiskSpaceInputs in;
    in.temp_dir = W(temp_fs.Sub("tmp") + "/");
    if (c.install_mib) {
      install_fs = std::make_unique<Tmpfs>(root.Dir("pf"), c.install_mib * kMiB);
      ASSERT_TRUE(install_fs->mounted());
      // Not created yet: its file system is that of the nearest parent.
      in.program_files_dir = W(root.path() + "/pf/Aventro/");
    } else {
      in.program_files_dir = W(temp_fs.Sub("opt") + "/");
    }
    in.probe = ThreeFileLengths;
    int code = -1;
    EXPECT_EQ(CheckDiskSpace(ThreeFiles(), in, &code), c.want_ok);
    EXPECT_EQ(code, c.want_code);
  }
}

TEST(DiskSpace, InputAndProbeFailures) {
  TempRoot root;
  std::vector<std::wstring> probed;
  DiskSpaceInputs in;
  in.temp_dir = W(root.Dir("tmp") + "/");
  in.program_files_dir = W(root.Dir("opt") + "/");
  in.probe = [&](const std::wstring& url) -> int64_t {
    probed.push_back(url);
    return url == L"https://dl.example/b.bin" ? -404 : ThreeFileLengths(url);
  };
  int code = -1;
  EXPECT_FALSE(CheckDiskSpace(ThreeFiles(), in, &code));
  EXPECT_EQ(code, kDiskSpaceSizeUnknown);
  // The check ends at the first unknown length.
  EXPECT_EQ(probed, (std::vector<std::wstring>{L"https://dl.example/a.bin", L"https://dl.example/b.bin"}));

  DiskSpaceInputs good = in;
  good.probe = ThreeFileLengths;
  struct Case {
    const char* name;
    DownloadFileMap files;
    std::wstring temp_dir;
    int want;
  } cases[] = {
      {"empty list", {}, good.temp_dir, kDiskSpaceBadInput},
      {"temp folder missing", ThreeFiles(), W(root.path() + "/missing/"), kDiskSpaceBadInput},
      {"temp folder path too long", ThreeFiles(), std::wstring(600, L'a'), kDiskSpaceBadInput},
      {"temp folder is a file", ThreeFiles(), W("/etc/hostname"), kDiskSpaceBadInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskSpaceInputs i = good;
    i.temp_dir = c.temp_dir;
    code = -1;
    EXPECT_FALSE(CheckDiskSpace(c.files, i, &code));
    EXPECT_EQ(code, c.want);
  }

  // Lengths near the 64-bit limit saturate instead of wrapping into a pass.
  DiskSpaceInputs huge = good;
  huge.probe = [](const std::wstring&) { return std::numeric_limits<int64_t>::max(); };
  code = -1;
  EXPECT_FALSE(CheckDiskSpace(ThreeFiles(), huge, &code));
  EXPECT_EQ(code, kDiskSpaceDownloadShort);
}

// The worker runs the check, probes included, off the calling thread.
TEST(DiskSpace, WorkerRunsOffTheCallingThread) {
  TempRoot root;
  DiskSpaceInputs in;
  in.temp_dir = W(root.Dir("tmp") + "/");
  in.program_files_dir = W(root.Dir("opt") + "/");
  std::thread::id probe_thread;
  in.probe = [&](const std::wstring& url) {
    probe_thread = std::this_thread::get_id();
    return int64_t{1};
  };
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool result = false;
  int result_code = -1;
  DiskSpaceCheckWorker worker;
  ASSERT_TRUE(worker.Start(ThreeFiles(), in, [&](bool ok, int code) {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    result = ok;
    result_code = code;
    cv.notify_all();
  }));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
  }
  worker.Join();
  EXPECT_TRUE(result);
  EXPECT_EQ(result_code, kDiskSpaceOk);
  EXPECT_NE(probe_thread, std::this_thread::get_id());
}

// The default probe is a real HEAD request: a 404 stops the check with 2.
TEST(DiskSpace, RealHeadProbesAgainstLoopbackServer) {
  TempRoot root;
  std::string site = root.Dir("site");
  { std::ofstream(site + "/a.bin") << std::string(3000, 'x'); }
  std::string port_file = root.path() + "/port";
  std::string script =
      "import http.server,functools,sys\n"
      "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[1])\n"
      "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),h)\n"
      "open(sys.argv[2]+'.tmp','w').write(str(s.server_address[1]))\n"
      "import os; os.rename(sys.argv[2]+'.tmp',sys.argv[2])\n"
      "s.serve_forever()\n";
  pid_t pid = 0;
  ASSERT_TRUE(ProcessUtils::StartProcess("/usr/bin/python3", {"-c", script, site, port_file}, "", nullptr,
                                         false, 0, nullptr, &pid));
  std::string port;
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> port;
  }
  ASSERT_FALSE(port.empty());
  std::wstring base = W("http://127.0.0.1:" + port + "/");

  DiskSpaceInputs in = DefaultDiskSpaceInputs();
  in.temp_dir = W(root.Dir("tmp") + "/");
  in.program_files_dir = W(root.Dir("opt") + "/");
  EXPECT_EQ(in.probe(base + L"a.bin"), 3000);

  DownloadFileMap files;
  files[L"a.bin"] = DownloadFileInfo{L"a.bin", base + L"a.bin", "", true};
  int code = -1;
  EXPECT_TRUE(CheckDiskSpace(files, in, &code));
  EXPECT_EQ(code, kDiskSpaceOk);
  files[L"b.bin"] = DownloadFileInfo{L"b.bin", base + L"missing.bin", "", false};
  EXPECT_FALSE(CheckDiskSpace(files, in, &code));
  EXPECT_EQ(code, kDiskSpaceSizeUnknown);
  ProcessUtils::TerminateProcessById(static_cast<uint32_t>(pid));
}

}  // namespace
