#include "quendix/src/core/config/platform.h"

#include <mutex>
#include <set>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/config.h"

namespace zq {
namespace {

// Version texts handed out through zq_get_version stay valid for the life of
// the process. Distinct texts are few (build tag, plus one per address source
// the host names), so keeping them all costs little.
const char* InternVersion(const std::string& text) {
  static std::mutex mutex;
  static auto* texts = new std::set<std::string>();  // never freed on purpose
  std::lock_guard<std::mutex> lock(mutex);
  return texts->insert(text).first->c_str();
}

}  // namespace

// Never destroyed: the network thread of a host that exits without closing
// still reads it.
Platform& Platform::Instance() {
  static Platform* platform = new Platform();
  return *platform;
}

Platform::Platform()
    : start_time_ms_(GetSteadyTimeMs()),
      version_(InternVersion(kBuildTag)) {
  ZLOG(lm::kInfo, "[System] CREATE");
}

int32_t Platform::GetNatType() const {
  return LocalStaticConfig<Config>::Instance().UseNatType == 1 ? nat_type_ : 0;
}

int32_t Platform::GetNat6Type() const {
  return LocalStaticConfig<Config>::Instance().UseNatType == 1 ? nat6_type_ : 0;
}

void Platform::SetServerNetworkType(char c) {
  server_network_type_ = c == '0' ? 1 : (c == '1' ? 2 : 0);
}

void Platform::AddClientIp(std::string ip) {
  for (auto it = client_ips_.rbegin(); it != client_ips_.rend(); ++it) {
    if (*it == ip) return;
  }
  if (client_ips_.size() >= kMaxClientIps) client_ips_.erase(client_ips_.begin());
  client_ips_.push_back(std::move(ip));
}

std::string Platform::GetClientIp() const {
  return client_ips_.empty() ? std::string() : client_ips_.back();
}

std::string Platform::GetVersion() const { return GetVersionCString(); }

void Platform::SetVersion(const std::string& version) {
  version_.store(InternVersion(version));
}

const char* Platform::GetVersionCString() const { return version_.load(); }

}  // namespace zq
