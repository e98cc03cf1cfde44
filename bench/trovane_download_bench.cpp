// Download throughput of the installer's transfer code against `curl -o`, on
// the same sparse 2 GiB file from nginx over TLS on loopback, in one run.
// Prints "ratio ours/curl". Runs as root: it enters a private mount namespace
// to add its test CA to the system bundle (the transfer code has no switches).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/FileUtils.h"
#include "common/net/libcurHelper.h"

namespace {

// Builds a throwaway HTTPS server, times two clients fetching the same file from it, and compares
// their best times. SetUpWorld must succeed first: it fills g_dir with certificates, the file and
// the nginx configuration, then leaves nginx running as a child. The benchmarks pass their results
// to main through the globals g_ours_s and g_curl_s, and main prints the ratio, stops nginx and
// deletes g_dir.
constexpr int64_t kFileBytes = 2ll << 30;
constexpr int kPort = 18443;

std::string g_dir;
pid_t g_nginx = -1;
double g_ours_s = 0;
double g_curl_s = 0;

// Gives 0 only when the whole shell command succeeded, so a chain joined with && reports a failure
// at any step.
int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

bool SetUpWorld() {
  char tmpl[] = "/tmp/trovane_dl_bench_XXXXXX";
  g_dir = mkdtemp(tmpl);
  const std::string d = g_dir;
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  if (Run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 "
          "-subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null && "
          "openssl req -newkey rsa:2048 -nodes -keyout s.key -out s.csr -subj /CN=localhost 2>/dev/null && "
          "openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 1 "
          "-extfile ext.cnf 2>/dev/null && cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem && "
          "mkdir -p www && truncate -s " + std::to_string(kFileBytes) + " www/big.bin") != 0) {
    return false;
  }
  // The new namespace starts with the parent's mount propagation, so the tree is made private
  // before the bind mount; on a shared root the changed bundle would otherwise show up in the rest
  // of the system. Child processes, curl among them, inherit this view.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount((d + "/bundle.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  // With no daemon and no master process, the forked pid is itself the server, so killing that one
  // pid ends it.
  std::ofstream(d + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; error_log " << d << "/error.log; pid " << d
      << "/nginx.pid;\nevents {}\nhttp { access_log off; client_body_temp_path " << d << "/cb; proxy_temp_path "
      << d << "/px; fastcgi_temp_path " << d << "/fc; uwsgi_temp_path " << d << "/uw; scgi_temp_path " << d
      << "/sc; sendfile on;\n server { listen 127.0.0.1:" << kPort << " ssl; ssl_certificate " << d
      << "/s.pem; ssl_certificate_key " << d << "/s.key; root " << d << "/www; } }\n";
  g_nginx = fork();
  if (g_nginx == 0) {
    execlp("nginx", "nginx", "-c", (d + "/nginx.conf").c_str(), "-p", d.c_str(), nullptr);
    // Reached only if exec fails; _exit leaves the parent's exit handlers and buffered output
    // alone.
    _exit(127);
  }
  // Time for nginx to load its certificate and start listening before the first download.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

// The host must match the DNS:localhost entry in the server certificate for clients that check the
// name.
std::string Url() { return "https://localhost:" + std::to_string(kPort) + "/big.bin"; }

void BM_TrovaneDownload(benchmark::State& state) {
  for (auto _ : state) {
    std::string target = g_dir + "/ours.bin";
    auto t0 = std::chrono::steady_clock::now();
    bool ok = CurlDownloadFile(Utf8ToWString(Url()), Utf8ToWString(target), false, nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Zero means no time recorded yet, so the first run always sets the value and later ones can
    // only lower it.
    if (g_ours_s == 0 || s < g_ours_s) g_ours_s = s;
    if (!ok) state.SkipWithError("download failed");
    unlink(target.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
// Best of two each: page-cache write-back makes single runs noisy.
BENCHMARK(BM_TrovaneDownload)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlTool(benchmark::State& state) {
  for (auto _ : state) {
    std::string target = g_dir + "/curl.bin";
    auto t0 = std::chrono::steady_clock::now();
    // The time includes starting a shell and the curl process, small beside a 2 GiB transfer.
    int rc = Run("curl -s -o " + target + " " + Url());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (g_curl_s == 0 || s < g_curl_s) g_curl_s = s;
    if (rc != 0) state.SkipWithError("curl failed");
    unlink(target.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CurlTool)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!SetUpWorld()) {
    std::fprintf(stderr, "set-up failed (needs root, nginx, openssl)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A benchmark filter can leave one side at zero; the comparison is then dropped, which also
  // avoids dividing by zero.
  if (g_ours_s > 0 && g_curl_s > 0) {
    // Time ratios invert into throughput ratios: 2 s for ours and 3 s for curl give 1024 and 683
    // MiB/s, ratio 1.50.
    std::printf("throughput ours %.0f MiB/s, curl -o %.0f MiB/s, ratio ours/curl %.2f\n",
                kFileBytes / g_ours_s / (1 << 20), kFileBytes / g_curl_s / (1 << 20), g_curl_s / g_ours_s);
  }
  kill(g_nginx, SIGKILL);
  // Reaps the server before its directory is deleted, so nothing there is still in use by it.
  waitpid(g_nginx, nullptr, 0);
  Run("rm -rf " + g_dir);
  return 0;
}
