#include "quendix/src/core/report/tests/report_test_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zq {
namespace test {

void ScopedReportConfig::Reset() {
  ReportConfig& c = LocalStaticConfig<ReportConfig>::Instance();
  const ReportConfig d;
  c.DomainPrefix = d.DomainPrefix;
  c.URL = d.URL;
  c.Interval = d.Interval;
  c.Timeout = d.Timeout;
  c.MaxWorkers = d.MaxWorkers;
  c.MergeCount = d.MergeCount;
  c.RetryCount = d.RetryCount;
  c.RetryDelay = d.RetryDelay;
  c.FailReportInterval = d.FailReportInterval;
  c.MaxSaveCount = d.MaxSaveCount;
  c.MaxRecordCount = d.MaxRecordCount;
  c.EnableEncrypt = d.EnableEncrypt;
  c.EnableCompress = d.EnableCompress;
  c.DisableHTTPLog = d.DisableHTTPLog;
  c.EnableConnReuse = d.EnableConnReuse;
  c.EnableReportToEdge = d.EnableReportToEdge;
  c.EdgeScheduleURL = d.EdgeScheduleURL;
  c.EdgeRequestInterval = d.EdgeRequestInterval;
  c.EnableEdgeScheduleEncryption = d.EnableEdgeScheduleEncryption;
  c.LocalEnable = d.LocalEnable;
  c.LocalReadTimout = d.LocalReadTimout;
  c.MaxWriteFail = d.MaxWriteFail;
  c.WriteInterval = d.WriteInterval;
  c.MaxSaveTime = d.MaxSaveTime;
  c.CheckInterval = d.CheckInterval;
  c.DisableSample = d.DisableSample;
  c.CycleDisableReportPeer = d.CycleDisableReportPeer;
  c.EnableReportPeerStats = d.EnableReportPeerStats;
  std::copy(std::begin(d.SampleCounts), std::end(d.SampleCounts), std::begin(c.SampleCounts));
  c.GroupNumber = d.GroupNumber;
  c.NoEdgeKinds = d.NoEdgeKinds;
  c.EnableForceReport = d.EnableForceReport;
  c.UserGroup = d.UserGroup;
  c.UploadKey = d.UploadKey;
  c.UploadIv = d.UploadIv;
}

JsonPtr ParseJson(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::string> KeysOf(const cJSON* object) {
  std::vector<std::string> keys;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) keys.push_back(item->string);
  return keys;
}

PythonService::PythonService(const std::string& out, std::vector<std::string> args) {
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  for (int i = 0; i < 3000 && port_ == 0; ++i) {  // python starts slowly on a busy machine
    const std::string text = ReadAll(out);
    const size_t at = text.find("PORT ");
    if (at != std::string::npos) port_ = atoi(text.c_str() + at + 5);
    if (port_ == 0) usleep(10000);
  }
}

PythonService::~PythonService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace test
}  // namespace zq
