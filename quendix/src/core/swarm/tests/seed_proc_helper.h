#ifndef QUENDIX_SRC_CORE_SWARM_TESTS_SEED_PROC_HELPER_H_
#define QUENDIX_SRC_CORE_SWARM_TESTS_SEED_PROC_HELPER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq_drip_test {

// One drip_seed process from build/bin; its event lines are read without
// blocking. Stopped (SIGTERM) on destruction; it also stops by itself.
class SeedProc {
 public:
  // args: everything after the program name.
  explicit SeedProc(std::vector<std::string> args);
  ~SeedProc();
  SeedProc(const SeedProc&) = delete;
  SeedProc& operator=(const SeedProc&) = delete;
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  // The UDP port of its zqp sessions (--zqp 1); 0 without them.
  uint16_t zqp_port() const { return static_cast<uint16_t>(zqp_port_); }
  // True once the seed printed this whole line.
  bool Has(const std::string& line);
  void Kill();
  // SIGSTOP / SIGCONT: a paused seed keeps its connections and sends nothing;
  // what it was asked meanwhile waits in its socket buffers.
  void Pause();
  void Resume();

 private:
  void Pump();
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  int zqp_port_ = 0;
  std::string out_;
};

// A file of n seeded random bytes under /tmp, removed on destruction.
class TempData {
 public:
  explicit TempData(size_t n, const std::string& name);
  ~TempData();
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::string path_;
  std::vector<uint8_t> data_;
};

}  // namespace zq_drip_test

#endif  // QUENDIX_SRC_CORE_SWARM_TESTS_SEED_PROC_HELPER_H_
