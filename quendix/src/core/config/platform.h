#ifndef QUENDIX_SRC_CORE_CONFIG_PLATFORM_H_
#define QUENDIX_SRC_CORE_CONFIG_PLATFORM_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zq {

// Process-wide facts put into requests and reports. Fields are written on the
// network thread (or by the host before the thread starts) and read there;
// the version text, which host threads read, is an immutable snapshot swapped
// atomically.
class Platform {
 public:
  static constexpr int64_t kDeviceIdSourceNone = 0;
  static constexpr int64_t kDeviceIdSourceServer = 1;
  static constexpr int64_t kDeviceIdSourceHost = 2;
  static constexpr char kBuildTag[] = "rv_3.0.36.7";
  static constexpr size_t kMaxClientIps = 21;

  static Platform& Instance();

  int32_t GetNatType() const;
  int32_t GetNat6Type() const;
  int32_t GetNetworkType() const { return network_type_; }
  // '0' -> 1, '1' -> 2, anything else 0.
  void SetServerNetworkType(char c);
  // A repeated address keeps its place; beyond 21 the oldest goes.
  void AddClientIp(std::string ip);
  std::string GetClientIp() const;  // newest, or empty

  std::string GetVersion() const;
  void SetVersion(const std::string& version);
  // The version as a C string that stays valid for the life of the process,
  // whatever later changes the version.
  const char* GetVersionCString() const;

  int64_t device_id_source_ = kDeviceIdSourceNone;
  std::string device_id_;
  std::string server_id_;
  std::string server_group_;
  uint64_t start_time_ms_;
  int64_t device_score_ = -1;
  std::string phone_model_;
  std::string cpu_arch_;
  std::string system_version_;
  int32_t server_network_type_ = -1;
  int32_t network_type_ = 0;
  int32_t nat_type_ = 0;
  int32_t nat6_type_ = 0;

 private:
  Platform();

  // Interned text: never freed, so pointers handed to the host never dangle.
  std::atomic<const char*> version_;
  std::vector<std::string> client_ips_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_PLATFORM_H_
