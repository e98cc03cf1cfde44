// Log-stream throughput of the diagnostics console: lines per second that a
// stream client receives while a thread logs at full speed, against the same
// lines written to the file sink alone, in one run; and the network thread's
// CPU time the stream adds per 100k lines. The library runs in process
// (Application: its network thread, Context and console on 127.0.0.1).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/console_config.h"
#include "quendix/src/core/application.h"

namespace {

using Clock = std::chrono::steady_clock;
// Logs the same number of lines twice, first with no stream client and then with one connected,
// and compares the rates. main starts the application, swaps the sinks and runs both phases from
// its own thread, while StreamReader receives on a second thread and publishes a line count and
// the time of the last arrival through atomics. The network thread's CPU time is read from /proc
// before and after each phase. The order matters: the console settings come before Open, and the
// reader connects only after the file-only phase.
constexpr int kLines = 400000;
constexpr int kConsolePort = 28700;
constexpr char kMarker[] = "[bench] line ";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User + system CPU seconds of the thread named `name` in this process.
double ThreadCpuSeconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  double seconds = 0;
  // Every thread of the process has a directory here, and its comm file holds the thread's name. A
  // thread that has ended meanwhile gives an empty name and is skipped.
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // Fields after the parenthesised name: state is field 3; utime 14, stime 15.
    size_t at = stat.rfind(')');
    unsigned long utime = 0, stime = 0;
    // Starting two characters after the last parenthesis lands on field 3. Eleven skipped fields,
    // 3 to 13, then lead to utime and stime. Searching from the right keeps a name with spaces or
    // parentheses from shifting the count.
    std::sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                &stime);
    // Both values are in clock ticks: at 100 ticks per second, 250 ticks become 2.5 seconds.
    seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return seconds;
}

void LogLines(int count) {
  for (int i = 0; i < count; ++i) {
    // The marker is what StreamReader searches for. The unsigned product wraps at 32 bits, so the
    // payload varies from line to line but stays eight hex digits: 9e3779b1 for i = 1, 3c6ef362
    // for i = 2.
    ZLOG(lm::kInfo, "%s%d of the console stream benchmark, payload %08x", kMarker, i, i * 2654435761u);
  }
}

// Reads one GetLogs stream and counts the benchmark's lines in it.
class StreamReader {
 public:
  bool Open() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kConsolePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    const std::string body = R"({"cmd":"GetLogs"})";
    std::string request = "POST /jscmd HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kConsolePort) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
    // The thread starts only once the request is sent, so Run has nothing to do but receive.
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Run checks stop_ at least every 10 ms while the socket is idle, so the join is short. The
  // socket is closed after the join because the thread still uses it until then.
  ~StreamReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int lines() const { return lines_.load(); }
  Clock::time_point last_line_at() const { return last_line_at_.load(); }

 private:
  void Run() {
    std::string buffer;
    bool head = false;
    size_t at = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char chunk[1 << 16];
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      if (!head) {
        // The HTTP head may arrive in pieces or together with the first log data. Frames begin
        // right after the blank line, and until that is found the buffer just grows.
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        at = end + 4;
        head = true;
      }
      int found = 0;
      while (buffer.size() - at >= 12) {
        const auto* b = reinterpret_cast<const unsigned char*>(buffer.data() + at);
        // Each frame has a 12-byte header whose first four bytes are the payload length, high byte
        // first. Bytes 00 00 01 2c mean 300, so the frame takes 312 bytes.
        size_t length = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
        // An incomplete frame stays in the buffer until a later recv delivers the rest.
        if (buffer.size() - at < 12 + length) break;
        // The stream can also carry the library's own log lines, so only payloads with the marker
        // count. The last payload byte is left out of the search.
        if (std::string_view(buffer.data() + at + 12, length - 1).find(kMarker) != std::string_view::npos) {
          ++found;
        }
        at += 12 + length;
      }
      // Consumed frames are dropped once per recv rather than one by one, which saves moving the
      // remainder for each frame.
      buffer.erase(0, at);
      at = 0;
      if (found > 0) {
        lines_ += found;
        last_line_at_ = Clock::now();
      }
    }
  }

  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> lines_{0};
  std::atomic<Clock::time_point> last_line_at_{Clock::time_point()};
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/console_stream_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  zq::ConsoleConfig& console = LocalStaticConfig<zq::ConsoleConfig>::Instance();
  console.ConsoleEnable = true;
  // The reader connects to this fixed port, so the console must listen on exactly this one.
  console.ConsoleListenPort = kConsolePort;
  console.ConsoleBindTryCount = 1;
  console.ConsoleHistoryLogMaxCount = zq::ConsoleConfig::kMaxHistoryLines;
  console.ConsoleSendLogInterval = 100;

  lm::SetLevel(lm::kInfo);
  zq::Application app;
  if (app.Open() != 0) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  // The library's own sinks minus the terminal: its history sink and a file.
  std::shared_ptr<lm::Sinker> history;
  // The history sink is looked up among the installed sinks, so this has to follow Open.
  for (const auto& sink : lm::GetSinkers()) {
    if (std::dynamic_pointer_cast<lm::HistorySinker>(sink)) history = sink;
  }
  auto file = std::make_shared<lm::FileSinker>();
  if (!history || !file->Open(dir, "bench.log", 256ull << 20, 1)) {
    std::fprintf(stderr, "no history sink or log file\n");
    return 1;
  }
  lm::SetSinkers({history, file});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // File sink alone (the history keeps nothing until a stream starts).
  double cpu0 = ThreadCpuSeconds("ZQThread0");
  auto t0 = Clock::now();
  LogLines(kLines);
  const double file_s = Seconds(Clock::now() - t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle_cpu = ThreadCpuSeconds("ZQThread0") - cpu0;

  // The same lines with one stream reading.
  StreamReader reader;
  if (!reader.Open()) {
    std::fprintf(stderr, "no console\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu1 = ThreadCpuSeconds("ZQThread0");
  auto t1 = Clock::now();
  LogLines(kLines);
  const double write_s = Seconds(Clock::now() - t1);
  // Until the stream has been quiet for a second.
  while (Clock::now() - std::max(reader.last_line_at(), t1) < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Measured up to the last arrival, so the quiet second of waiting does not lower the delivered
  // rate.
  const double stream_s = Seconds(reader.last_line_at() - t1);
  const double stream_cpu = ThreadCpuSeconds("ZQThread0") - cpu1;
  const int delivered = reader.lines();

  const double file_rate = kLines / file_s;
  const double write_rate = kLines / write_s;
  const double delivered_rate = delivered / stream_s;
  std::printf("lines logged: %d per phase\n", kLines);
  std::printf("file sink alone:          %.0f lines/s\n", file_rate);
  std::printf("with a stream, written:   %.0f lines/s (ratio %.2f)\n", write_rate, write_rate / file_rate);
  std::printf("with a stream, delivered: %.0f lines/s (ratio %.2f), %d of %d lines (%.1f %%)\n",
              delivered_rate, delivered_rate / file_rate, delivered, kLines, 100.0 * delivered / kLines);
  // The CPU time is scaled to 100k lines: 0.8 s for 400000 delivered lines gives 200 ms. The idle
  // phase is printed beside it, not subtracted.
  std::printf("network thread CPU per 100k delivered lines: %.1f ms (idle phase %.1f ms in total)\n",
              delivered > 0 ? 1000.0 * (stream_cpu) * 100000.0 / delivered : 0.0, 1000.0 * idle_cpu);
  // The file sink leaves the logger before its directory is deleted.
  lm::SetSinkers({history});
  app.Close();
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
