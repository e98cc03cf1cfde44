/*
 * Runs the Python tracker script under a shell, reads its pid and port from the pipe, then steers
 * it with blocking curl commands sent to its control paths. Url is of use only once the
 * constructor has read a port.
 */
#include "quendix/src/core/tracker/tests/fake_tracker_helper.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace zq_tracker_test {

namespace {

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

FakeTrackerProc::FakeTrackerProc() {
  const std::string cmd = std::string("python3 -u ") + VELUNAI_SOURCE_DIR +
                          "/quendix/src/core/tracker/tests/fake_tracker.py";
  // The shell prints the pid of the script itself, so SIGTERM reaches Python and not the shell,
  // which stays in wait.
  pipe_ = popen((cmd + " & echo PID $!; wait").c_str(), "r");
  char line[128];
  // If the output ends before a PORT line, port_ stays 0, which the fixture's SetUp refuses.
  while (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr) {
    std::string s(line);
    if (s.rfind("PID ", 0) == 0) pid_ = std::stoi(s.substr(4));
    if (s.rfind("PORT ", 0) == 0) {
      port_ = std::stoi(s.substr(5));
      break;
    }
  }
}

FakeTrackerProc::~FakeTrackerProc() {
  // The signal comes first because pclose waits for the shell, which waits for the script.
  if (pid_ > 0) kill(pid_, SIGTERM);
  if (pipe_ != nullptr) pclose(pipe_);
}

std::string FakeTrackerProc::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeTrackerProc::Queue(nlohmann::json replies) {
  if (replies.is_object()) replies = nlohmann::json::array({replies});
  // The replies go through a file, so their quotes need no shell escaping.
  const std::string file = "/tmp/fake_tracker_replies_" + std::to_string(getpid()) + ".json";
  FILE* f = fopen(file.c_str(), "w");
  if (f == nullptr) return;
  fputs(replies.dump().c_str(), f);
  fclose(f);
  Run("curl -s -X POST --data-binary @" + file + " " + Url("/control/replies"));
  unlink(file.c_str());
}

nlohmann::json FakeTrackerProc::Requests() {
  // With exceptions off, bad text gives a discarded value.
  return nlohmann::json::parse(Run("curl -s " + Url("/control/requests")), nullptr, false);
}

void FakeTrackerProc::Reset() { Run("curl -s -X POST --data x " + Url("/control/reset")); }

}  // namespace zq_tracker_test
