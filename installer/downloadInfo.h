// The download-info conversation: a signed request naming this machine, and
// the answer's file list filtered for it. Runs on the check-stage worker.
#ifndef INSTALLER_DOWNLOADINFO_H_
#define INSTALLER_DOWNLOADINFO_H_

#include <cstdint>
#include <map>
#include <string>

// Orders names by their UTF-16 code units.
struct Utf16NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct DownloadFileInfo {
  std::wstring name;  // lower case; ".exe" appended for the main file
  std::wstring url;
  std::string hash;   // expected SHA-256, lower-case hexadecimal
  bool main = false;
};

// The package files by name.
using DownloadFileMap = std::map<std::wstring, DownloadFileInfo, Utf16NameLess>;

struct DownloadInfoList {
  int32_t status = 0;
  DownloadFileMap files;
};

// Processor Information (the first SMBIOS type-4 structure).
struct ProcessorFacts {
  bool present = false;
  uint8_t family = 0;      // offset 6
  uint16_t family2 = 0;    // offset 0x28
  std::string manufacturer;
  std::string version;
};

// What the request and the filter need to know about the machine. Collected
// once per check; tests pass fixed values.
struct MachineFacts {
  std::string serial;        // System Information serial number
  std::string product_name;  // System Information product name
  bool caldrix_bios = false;
  bool nordavi_family = false;
  std::string smbios_mtm;    // the table's machine type model
  ProcessorFacts processor;
  bool native_64bit = true;
  std::string os_name;
  std::string channel;         // "-" when the program carries none
  std::string client_version;  // "" when unknown
  bool memory_known = false;
  uint64_t memory_kib = 0;     // installed physical memory
};

MachineFacts CollectMachineFacts();

// The pieces of the request that change between calls.
struct RequestStamp {
  int64_t timestamp_ms = 0;
  std::string nonce;
};

bool IsReleaseEnv();
// The service origin of the environment.
std::string DownloadInfoOrigin(bool production);

bool BuildRequestBody(bool production, std::string* body, std::string* platform);
bool BuildRequestBodyFrom(bool production, const MachineFacts& facts, const RequestStamp& stamp,
                          std::string* body, std::string* platform);

std::string GenerateNonce(int picks);
std::string MakeSign(const std::map<std::string, std::string>& params, const std::string& pem);
// The "name=value&..." text the signature covers; empty values read "-".
std::string SigningText(const std::map<std::string, std::string>& params);
std::string RsaSign(const std::string& data, const std::string& pem, const std::string& digest);
std::string CalcDigest(const std::string& data, const std::string& algorithm);
std::string DecryptPrivateKey(const std::string& blob);
std::string AesDecrypt(const std::string& cipher, const std::string& key, const std::string& iv,
                       int flags);
// The environment's key blob: the file that config.ini names, else built in.
std::string LoadKeyBlob(bool production);

std::string GetPlatformName(const MachineFacts& facts);
std::string GetMt(const MachineFacts& facts);
std::string GetMtm(const MachineFacts& facts);

bool HasCmdOption(const std::string& name);
std::string GetCmdOptionValue(const std::string& name);
// The value of `name` in a command line (pure form of GetCmdOptionValue).
std::string CmdOptionValueIn(const std::string& command_line, const std::string& name);
std::string GetConfigIniValue(const std::string& key, const std::string& default_value);

bool IsMemoryEnoughForModel(const MachineFacts& facts);

// Steps after the transfer: checks the answer and fills `list`. True iff at
// least one file stays.
bool ParseDownloadInfoResponse(const std::string& body, const std::string& platform,
                               const MachineFacts& facts, DownloadInfoList* list,
                               bool* not_supported);

bool GetDownloadInfos(DownloadInfoList* list, bool* not_supported);
bool GetDownloadInfosFor(const MachineFacts& facts, DownloadInfoList* list, bool* not_supported);

#endif  // INSTALLER_DOWNLOADINFO_H_
