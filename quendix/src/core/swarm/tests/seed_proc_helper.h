#ifndef QUENDIX_SRC_CORE_SWARM_TESTS_SEED_PROC_HELPER_H_
#define QUENDIX_SRC_CORE_SWARM_TESTS_SEED_PROC_HELPER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/file_info.h"

namespace zq_drip_test {

// One drip_seed process from build/bin; its event lines are read without
// blocking. Stopped (SIGTERM) on destruction; it also stops by itself.
class SeedProc {
 public:
  // args: everything after the program name. Waits for the seed's port
  // unless wait_for_port is false; a swarm starts all its seeds and then
  // waits for each, so their start-ups overlap.
  explicit SeedProc(std::vector<std::string> args, bool wait_for_port = true);
  // Reads the seed's lines until it printed its port or ended its output.
  void WaitForPort();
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
  // Reads what the seed wrote so far; false once its output has ended.
  bool Pump();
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

// A loop, a file of a few chunks and an injected clock for driving one seed
// conversation (a link or a task's peer) against a seed on loopback.
template <typename Env, typename Config>
struct SeedHarness {
  SeedHarness(std::shared_ptr<Config> c, uint16_t piece, uint16_t ppc)
      : file(3u * piece * ppc + 700, "drip_peer_test"), config(std::move(c)), piece_size(piece), ppc_count(ppc) {
    env.base = loop.base();
    env.device_id = "dev";
    env.now_ms = [this] { return now; };
    env.draw_0_32767 = [] { return 0u; };
    config->peer_connect_timeout = 3000;
    config->peer_handshake_timeout = 300;
  }
  std::vector<std::string> SeedArgs(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--file", file.path(), "--piece-size", std::to_string(piece_size),
                                  "--ppc", std::to_string(ppc_count)};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  zq::FileInfo File() const {
    zq::FileInfo f;
    f.FileIndex = "f";
    f.FileSize = file.data().size();
    f.PieceSize = piece_size;
    f.PPC = ppc_count;
    return f;
  }
  zq::DripPeerInfo Info(uint16_t port) const {
    zq::DripPeerInfo i;
    i.hostname = "seed";
    i.tcp_host = "127.0.0.1";
    i.tcp_port = port;
    return i;
  }

  zq_conn_test::TestLoop loop;
  TempData file;
  std::shared_ptr<Config> config;
  uint64_t now = 1000000;
  Env env;
  uint16_t piece_size;
  uint16_t ppc_count;
};

}  // namespace zq_drip_test

#endif  // QUENDIX_SRC_CORE_SWARM_TESTS_SEED_PROC_HELPER_H_
