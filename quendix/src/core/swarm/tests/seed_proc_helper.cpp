#include "quendix/src/core/swarm/tests/seed_proc_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace zq_drip_test {

SeedProc::SeedProc(std::vector<std::string> extra, bool wait_for_port) {
  int p[2];
  if (pipe(p) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(p[1], 1);
    close(p[0]);
    std::vector<std::string> args = {VELUNAI_BINARY_DIR "/bin/drip_seed", "--exit-after-ms", "60000"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  fd_ = p[0];
  fcntl(fd_, F_SETFL, O_NONBLOCK);
  if (wait_for_port) WaitForPort();
}

void SeedProc::WaitForPort() {
  // Until the port line or the end of the seed's output (it died): a
  // sanitizer build of two dozen seeds on a loaded machine took longer than
  // 5 s to start. The bound only ends a seed that hangs before printing.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    const bool open = Pump();
    size_t at = out_.find("PORT ");
    if (at != std::string::npos && out_.find('\n', at) != std::string::npos) {
      port_ = atoi(out_.c_str() + at + 5);
      // "ZQP <n>" comes before "PORT <n>" when the seed serves zqp.
      const size_t z = out_.find("ZQP ");
      if (z != std::string::npos && z < at) zqp_port_ = atoi(out_.c_str() + z + 4);
      break;
    }
    if (!open) break;  // the seed closed its output: no port will come
    pollfd p = {fd_, POLLIN, 0};
    poll(&p, 1, 100);
  }
}

SeedProc::~SeedProc() {
  Kill();
  if (fd_ >= 0) close(fd_);
}

void SeedProc::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused seed takes the SIGTERM only once it runs
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void SeedProc::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void SeedProc::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

bool SeedProc::Has(const std::string& line) {
  Pump();
  return out_.find(line + "\n") != std::string::npos;
}

bool SeedProc::Pump() {
  if (fd_ < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof(buf));
    if (n <= 0) return n != 0;  // 0: the seed closed its output
    out_.append(buf, static_cast<size_t>(n));
  }
}

TempData::TempData(size_t n, const std::string& name) {
  std::mt19937 rng(77);
  data_.resize(n);
  for (auto& b : data_) b = static_cast<uint8_t>(rng());
  path_ = "/tmp/" + name + "_" + std::to_string(getpid()) + ".bin";
  std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(data_.data()), data_.size());
}

TempData::~TempData() { unlink(path_.c_str()); }

}  // namespace zq_drip_test
