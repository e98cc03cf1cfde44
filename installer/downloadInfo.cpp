#include "installer/downloadInfo.h"

#include <jsoncpp/json/json.h>
#include <locale.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <dirent.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/FileUtils.h"
#include "common/logger.h"
#include "common/net/libcurHelper.h"
#include "platform/config_ini.h"
#include "platform/utf.h"

#if __has_include("common/SMbiosUtils.h") && __has_include("common/WMIHelper.h")
#include "common/SMbiosUtils.h"
#include "common/WMIHelper.h"
#define TROVANE_HAS_MACHINE_FACTS 1
#endif

namespace {

constexpr char kReleaseAppId[] = "5730918264401729";
constexpr char kTestAppId[] = "6204817395528840";
constexpr char kReleaseOrigin[] = "https://dl.velunai.example";
constexpr char kTestOrigin[] = "https://dl-test.velunai.example";
constexpr char kInfoPath[] = "/sorvic-op/api/pc/dl/v1/url";
constexpr char kContentTypeLine[] = "Content-Type:application/json; charset=utf-8";
constexpr int kRequestTimeoutS = 30;
constexpr int kSuccessCode = 10000;
constexpr int kNoncePicks = 16;
constexpr size_t kMaxSettingChars = 259;
// A configured key file larger than this is not a key blob.
constexpr size_t kMaxKeyBlobBytes = 64 << 10;
constexpr uint64_t kModelMemoryGiB = 16;
constexpr int64_t kN1xMemoryGiB = 64;
constexpr char kN1xPlatform[] = "ARM64_NVDIA_N1X";
constexpr int kAesBlockPadding = 1;

constexpr char kNonceAlphabet[] = "ABCDEFGHJKMNPQRSTWXYZabcdefhijkmnprstwxyz2345678";
constexpr size_t kNonceAlphabetSize = sizeof(kNonceAlphabet) - 1;

// Default key material; [Aventro] "sign_key_material" replaces it.
constexpr char kDefaultKeyMaterial[] =
    "QWVNPR;ZT772XMBHQ0093GRWEYTPMVX;RB48817-55190274668-29375-60193QWNBVZXMCPRTYEZ297604GHRWNQZMVXPE"
    "TBWQYZRMNV6021HVBNMQWERTZUPXY557";

// Default key blobs (AES-wrapped PKCS#8 PEM); [Aventro]
// "release_sign_key_file" / "test_sign_key_file" name files that replace them.
constexpr char kReleaseKeyBlob[] =
    "K8QKyIEYjHD2RYSqmsviWMqtSq2+2CAMkdxyFz8S4AHHUfov4DWcM0bfg7/6SCdzzhh8ugXBl/ZpsG7SfIyD4imfEPPBghLL"
    "+JDXbvSF/15G29cW2eMVmsT4sGMXiGyXDWB7SBpXx4T/ryms7WtqE7k2zJPlrHO08jRefrPhGGR6oVcxkQsde8s9Ed2FtBwH"
    "2aHPNzAAFsuNfJIsFxBwM3M5kRs+APtreKMaIz8QnxHbdkK6gVWi2O5y6QJyn0Fo+MVICbYKNbXHEp2pSw6BvEvwW4sYrGoQ"
    "O+Z6c0yZlDVnFLGO3lsYNAN/mn58KOkvfFKWu6V+EaSher1+siM+gnJlmszHc2Sg+Ljd7XpVc++yBfxX1A+wXkMvX5SyOnZO"
    "k2PD5QDiGofAo9/LhEmL4iAwq4pXDoiJwYJkd1HMMiViYrPqlXiG87XqMj1uvVWORCwNyYaq5Dv/Qi5xLKw0zDxNhQGkSYy+"
    "lW6rErlzNYqTLiZjkIfANOptpbo+sMyT5eU76uW2oFjx+vyo5BLijIQTmtUSYvFtarV2C1OrAnnFTzbMeERWKyqp6J68opTh"
    "bsii/p8yVpfDIYBXoFDW9U9R8+vInNnXDnvOAs08xCpFr6iTc+NLURZvqFY6Z+PtoJ/0QRpquX9qeEBzFvSI1zU7DbgVDDxD"
    "fCckiLWYH7oQDpjgRimYwcs5Dv/SMUdZrjqAqmHbOt44Crj6FkOtIUFEh3w6gIQYLytcQb7gDvgK9/ZXPIHP2KGxs9tdjaQi"
    "yZQ1Vm+QnfiTiZ4PnM6LmWEv3kC+YE6RY57GFfDCvehI59Y2H11u8N7z3sfMewT7/9qD3X8AHlBIfTR4saDEGoedvKhGxYZt"
    "Gi6DfGE06RXEGHzFC32o377SGrenejNuYTnPA37WClmsMbnxcPadZXiskqwDpo0j73pCie0N/ueUkpLIBnb2GboToJB/7FOc"
    "AlR+ZCnQlWu0SV2Zg4zSeY4j/fMhK3dIKf6HK2fySEHKgpLWaFXutY3WLT2JCxoczCFmfKNHUTO73CZImRK8XkI9aUyeIuj2"
    "+WllF9FOmOOurR5OF+Frc//o5dvWfLj7bbViM/UE9x0Og1xKBdACATYFHne8r0SfhjTBBMDUx7uKo+YiwDTlI+6OlebIU1gA"
    "v5BAylSB7ngT1VNRrdauqua0xN6+6YHh6+6BfKbf4Hq5Wy21Sg+C/NbndMiBo7axHFeaoVrebFmxy91kWQ99k03p9gesAFf2"
    "WZ8I0UPvqEgj3Qa0wi4z9X2x8VrdFZr+LOcXnHl/xmgoEzrpuqw9JR+kc1GjGQZ/PjPpBuCGxp4hI/N4yTDJzyQ9+dD5WY4o"
    "ODUS2pwgAHcAEWHBrf52uSyI5xpXe+dtGu2FraKDpw/F5R6/mCnMNwZj7wrXL3RpdpY2ZcXEyaf6s8DGtWXnIKi/d6aDFDc3"
    "97pyuvEtT2QPxUgfCyEi6zkWuLtF3bmYU+uGV22ai83/b0jk9ktuOz12Bh7AJs40WVZr1pHZRO5q7sFyzI8LhQRuiPLOhBXY"
    "ImFcZGk2WxWKXJb54uhz5pFA8QIxbJc53YRXh48MqTn8aQSLR6YeKBUUSoYyG3Lqevv1SpR2PD6P2UXifKD7ENoU9llirSiL"
    "maB+7ZCvdOJ9xDiBpTsATgGgTp6Odm5fS1ZEN2fwDYahQTWEoBpCSpNT9M9iQY6OCqhjaUwNAB4nPuzR3kUipqIRLtI496+2"
    "2RqSojheIZ97lNOYdOk++aPmsk/ZiJDtFNRAznJGB7NsDjuN/PadRUEp4/kX2shS6v9mSizrAh78tW6KxWcl6N+p1cjac1+u"
    "3cRwI2O5MZj7KHMNA3FWlNY5ovJTFafndyO4wmltzZ13G0pEF9x7y7fL20pu2SAROE/Gr3QoNQztagjgm0eHT2Z9xSKOo+qK"
    "3UWybEbC21x4xk5Z3BKBSfYUUCjszcpC+MizhYajWRl8LM591Wrzf8QSLwmvb9QPQzB4Or9aRGlsCZAqti8r3FAFpfK6YE4Y"
    "VvZk+PuAliinLzSqGl3aR5CiqOI1T20bV+ClAvXn/Uzn77ARmPCgvgAQThxyJwmgR1noSTGbajfQwbxAvGC4uriZAEGyt9Wn"
    "ihvE/ppyX2HLvxeuyRb3t93uJcH06wWKgVWsU1VDXpw9EzIocxOqXO2H+VzQNyYgh10Z+oF8cigVMQzUMSu1EVP+S1Xth6Nb"
    "a0YDqTIGZ/f3iQbfyv8RXkCWagpljNHUt37RBby2wNXr7ZeZqf8uXFvK5m9ZZlTE1JrhuExoM2k=";
constexpr char kTestKeyBlob[] =
    "K8QKyIEYjHD2RYSqmsviWMqtSq2+2CAMkdxyFz8S4AEO2zXx3ykJwU63J4TWTvbXwPB5YvdfFsCw6XHdBgTCaOJDutf+1TWY"
    "nSL+8ydeiDFwPOWUrI1G7x/J5y1H7ta57ySyhtP1d/5oPcaVIpJLitcWCKTs1HRZpg79aKER1K3hmf/12idkTVIiF0QV1kpU"
    "rdcjAdsiLgpaoKZjMm43oh+CjoeZ7Atpv9h6WcvFhoxqKqdp58w6cWdKyHTbthUAl2y82IWEekDZ0R5gBG7lsp3L6xmdxS0l"
    "6x58SqzBIKFAVj3baUPP1r9OSnOhJWRrw+mXxTFd4S7c+0z3C3uDFGb0yKCEOx5l3Q2RmI2fWCruENk0ezseoBZdsfMlmXWm"
    "W0BFa1rcbQ6eSICfszj+lRuKQEXfT9BdhCxJAMAestzQ1VnLE2LwMmKZ7O2c+zVv0AxM6I7sR45lc/8A3zLVHozWYEuBnQDa"
    "J2n3pnW9moiwgnMWuBgJjMv4oAW7Usv5LRZnLrNINFSRJ/SFwjceoeZ48qhhND1XDrbfO18B58uJTY5hHGwlfLyMF6QpcZF4"
    "uam8iWRzK1GdEctmNy6qr6zB9ysNaD3crxCSLF/4PVEQZSwPA5mPM0jLmjPMK2c+VodByydTPQKhG96ZW8mZPNmxW+9Gf7tp"
    "2yvpI9/dabmu9BEnJMOfpghvG1ilRUVplAe9eSFhojj7Z0DItIjInnwIpTkTD1uA2uQuI/c+bVgis2H4XOu2yTt5Pp/XQHTd"
    "FVtS+H9ITuq12TZO3/uz8ltkR8+VDG50oFyAlsqkige4n6MfM2/aQr7q8/q7yi74NYUwtx0I5YLQDH9+d6726VaoKUHP0Utt"
    "mDAq6EzH76mSSr7dPdBqrYCaivtIEPYjhPT4MzxWKslPZtnDlDxQ0jjDvPzba+eOev2JHI/KWPseDyWIdmf9OVhM8HmK8SVY"
    "SlyuaEgHIu3j38M1kWbECQ8ZVb/tP5BsBn1RRp7+sHB9vvfQY4erK/LGg0cW8YK48649OgKBTGSOrflWApTm+DPRBdq9vRc1"
    "NnnJZXZev0FFukS6M3jjGT1p5suXomXkZH9z8NZPPGsBpBgrNQqIJbbyy03PrFrz7p3VzRz5KrnuTGQWtWykopJ5Za2YBzwr"
    "S5iVgQfJqQxjh+sS0ZxW7WRm74H/TT4bvWlzL5GARTQefLb7Y7T/C404LsCx7Oaxvn0SfDlM+pJABAVA2qwvKEOtjE7gg/Yf"
    "bkJKhxh/Fo/O9EiPwtP8RRHwLW0ydD5RTE4EhGhv8g9JSKpsp5Avor7nbcaNCQStTgYN2Mjx6csayxDWl+qOeXBvbVH7cb4d"
    "yKoic5xEmSOjE0HylvxHoKlPb8xkOLRQ5h3NScA5HIcRFJFl1D+BEIrw7EpcxLZAZGtBrfB49dMSAdW6PIhmnIfdQrLMrEGY"
    "wGpzz7IdVvYPUSw2CxyE9iTRmM8jdmsqWYjjd4NNxAI9AYerTlWa0lY9GCAVAV12nI0gm/yXf/1vgkBVlo2f51XrGr2HhPsg"
    "gvANvTxiusrobyDJGN9oG7EWpt7T7ghAzfVoAxDrjISM2+2sh2dzevqYP8o5xG/UA3s7VDSppYXHWxhT7mfbqjvAJCiGewV6"
    "mGo60wN5QcTVZkUQY2nMxKTulrpiqIuM+rKnfAzQ+D9Fae/XbbOEsP96eFH5ExI8p1qKlZ/tsBMV2LkAzO/awq5wvsp+9dkT"
    "OgsBaoLAGjOy3VnR4I8KMU2zC2daI3BLhI3Yh/uq6rdNuZlGAWzvQY4Wf31OQKVFBBUQZH8rEYBin4Fr4ajVc4uizbMEpbe1"
    "c2+rHzY101pjyo0Va0ITXm3uScHcximjoe/ed2/WE9vsCgg8mKqFaU3PkdB3LFTKV+E8Ug3i8V7qig4tdozJeNxKqOUbpyYV"
    "6f00uJ+AMslycXxBudPv/f7GBz5EFwNI00BekDv28yHgoF9VpbGAzKG+vW2fuyvDdyBdAEPTaGVaZajVLax4VfjZw/CnJ4xH"
    "cJPsrhiaW60pHX7AfOnXnf8HvbI6Wju/rpwlvzAUetCIUPJ1HDePa2ZEpd22ao+WSue+J/TyIOArExS9lTHuYKW+onuYX+0k"
    "dmVFzvB98yRXkPweWPR3kNyqS4qXIJU4HoLQ6+mQCw4Q9CQuQwxXfsC3chbH7vle6L23oRW48HKnnlRxlxWCf835abxsD1/U"
    "W4dn/so8zXFz92k079+lVFeWmelR68eXL9/vUWxj+9B32Cbx8ZC33m91rAhWUZT9p4ucrhrMCcU=";

// The unwrap IV is assembled at run time rather than stored whole.
std::string UnwrapIv() {
  std::string iv;
  for (const char* piece : {"7e3a", "91c0", "5bd2", "48f6"}) iv += piece;
  return iv;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

const std::string& CommandLine() {
  static const std::string line = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : raw) {
      if (c == '\0') c = ' ';
    }
    return raw;
  }();
  return line;
}

std::wstring LowerUnicode(const std::wstring& s) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::wstring out = s;
  for (wchar_t& c : out) c = loc ? towlower_l(c, loc) : std::towlower(c);
  return out;
}

std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string UpperAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A JSON integer: a number without fraction that fits 32 bits.
bool JsonInt(const Json::Value& v, int* out) {
  if ((v.type() != Json::intValue && v.type() != Json::uintValue) || !v.isInt()) return false;
  *out = v.asInt();
  return true;
}

std::string Base64Encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Characters outside the alphabet are skipped.
std::string Base64Decode(const std::string& text) {
  std::string clean;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  }
  if (clean.empty() || clean.size() % 4 != 0) return {};
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return {};
  size_t pad = 0;
  if (clean[clean.size() - 1] == '=') ++pad;
  if (clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string KeyMaterial() {
  std::string v = platform::ConfigIniReadString("Aventro", "sign_key_material", "");
  return v.empty() ? std::string(kDefaultKeyMaterial) : v;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#ifdef TROVANE_HAS_MACHINE_FACTS
// Reads a field of a structure the table handed out; 0 beyond its formatted area.
template <typename T>
T StructField(const uint8_t* s, size_t offset) {
  if (!s || offset + sizeof(T) > s[1]) return 0;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(s[offset + i]) << (8 * i);
  return v;
}
#endif

// Installed memory: the kernel's memory blocks cover the installed RAM more
// closely than MemTotal, which excludes reserved ranges.
bool InstalledMemoryKiB(uint64_t* kib) {
  const std::string root = "/sys/devices/system/memory/";
  std::ifstream bs(root + "block_size_bytes");
  std::string hex;
  if (bs >> hex) {
    uint64_t block = std::strtoull(hex.c_str(), nullptr, 16);
    uint64_t blocks = 0;
    if (DIR* dir = opendir(root.c_str())) {
      while (dirent* d = readdir(dir)) {
        if (std::strncmp(d->d_name, "memory", 6) != 0 || !std::isdigit(static_cast<unsigned char>(d->d_name[6]))) continue;
        std::ifstream online(root + d->d_name + "/online");
        int on = 0;
        if (online >> on && on) ++blocks;
      }
      closedir(dir);
    }
    if (block > 0 && blocks > 0) {
      *kib = blocks * block / 1024;
      return true;
    }
  }
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "MemTotal:") {
      *kib = value;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Utf16NameLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return platform::Utf16FromWide(a) < platform::Utf16FromWide(b);
}

MachineFacts CollectMachineFacts() {
  MachineFacts f;
#ifdef TROVANE_HAS_MACHINE_FACTS
  auto* table = SMbiosUtils::CSmbiosTable::GetInstance();
  auto system = table->FindStructure(1);
  if (system) {
    f.serial = table->GetString(StructField<uint8_t>(reinterpret_cast<const uint8_t*>(system), 7), system);
    f.product_name = table->GetString(StructField<uint8_t>(reinterpret_cast<const uint8_t*>(system), 5), system);
  }
  f.caldrix_bios = SMbiosUtils::IsCaldrixBios();
  f.nordavi_family = SMbiosUtils::IsNordaviFamily();
  f.smbios_mtm = SMbiosUtils::GetMTM();
  auto cpu = table->FindStructure(4);
  if (cpu) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(cpu);
    f.processor.present = true;
    f.processor.family = StructField<uint8_t>(s, 6);
    f.processor.family2 = StructField<uint16_t>(s, 0x28);
    f.processor.manufacturer = table->GetString(StructField<uint8_t>(s, 7), cpu);
    f.processor.version = table->GetString(StructField<uint8_t>(s, 0x10), cpu);
  }
  std::wstring caption;
  if (WMIHelper::WMIQueryStringValue(L"Win32_OperatingSystem", L"Caption", caption, L"root\\CIMV2")) {
    std::string c = WStringToUtf8(caption);
    if (c.find("Microsoft") != std::string::npos) c = c.size() > 9 ? c.substr(9) : std::string();
    size_t b = c.find_first_not_of(" \t\r\n");
    f.os_name = b == std::string::npos ? std::string() : c.substr(b);
  }
#endif
  struct utsname u;
  if (uname(&u) == 0) {
    std::string m = u.machine;
    f.native_64bit = m == "x86_64" || m == "ia64";
  }
  std::wstring channel;
  f.channel = LoadStringResource(nullptr, L"CHANNEL", 168, &channel) ? WStringToUtf8(channel) : "-";
  f.client_version = WStringToUtf8(FileUtils::GetCurrentModuleVersion());
  f.memory_known = InstalledMemoryKiB(&f.memory_kib);
  return f;
}

std::string GetConfigIniValue(const std::string& key, const std::string& default_value) {
  std::string v = platform::ConfigIniReadString("Aventro", key, default_value);
  if (v.size() > kMaxSettingChars) v.resize(kMaxSettingChars);
  return v;
}

bool HasCmdOption(const std::string& name) {
  return CommandLine().find("--" + name) != std::string::npos;
}

std::string CmdOptionValueIn(const std::string& command_line, const std::string& name) {
  std::string key = "--" + name + "=";
  size_t pos = command_line.find(key);
  if (pos == std::string::npos) return {};
  size_t start = pos + key.size();
  size_t end = command_line.find("--", start);
  return Trim(command_line.substr(start, end == std::string::npos ? end : end - start));
}

std::string GetCmdOptionValue(const std::string& name) { return CmdOptionValueIn(CommandLine(), name); }

bool IsReleaseEnv() {
  if (HasCmdOption("vl-env")) {
    std::string v = GetCmdOptionValue("vl-env");
    return v.empty() || v == "release";
  }
  static const bool release = GetConfigIniValue("env", "release") == "release";
  return release;
}

std::string DownloadInfoOrigin(bool production) { return production ? kReleaseOrigin : kTestOrigin; }

std::string GetPlatformName(const MachineFacts& facts) {
  const ProcessorFacts& p = facts.processor;
  static const uint16_t kArmFamilies[] = {0x100, 0x101, 0x102, 0x103, 0x118, 0x119};
  bool arm = false;
  if (p.present && p.family == 0xFE) {
    for (uint16_t f : kArmFamilies) arm = arm || p.family2 == f;
  }
  if (arm) {
    std::string maker = UpperAscii(p.manufacturer);
    std::string version = UpperAscii(p.version);
    if (maker.size() >= 6 && maker.find("NVIDIA") != std::string::npos && version.size() >= 5 &&
        version.find(" N1X ") != std::string::npos) {
      return kN1xPlatform;
    }
    return "ARM64";
  }
  return facts.native_64bit ? "64" : "32";
}

std::string GetMt(const MachineFacts& facts) {
  const std::string& name = facts.product_name;
  if (name.size() <= 3) return name;
  if (facts.nordavi_family && name.size() == 5) return name;
  return name.substr(0, 4);
}

std::string GetMtm(const MachineFacts& facts) {
  return facts.caldrix_bios ? facts.smbios_mtm : facts.product_name;
}

std::string GenerateNonce(int picks) {
  if (picks <= 0) picks = 10;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  while (static_cast<int>(out.size()) < picks * 2) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof(buf)) != 1) return {};
    for (unsigned char b : buf) {
      // Bytes of 240 and above would skew the pick towards the first letters.
      if (b >= 240 || static_cast<int>(out.size()) >= picks * 2) continue;
      unsigned char c = static_cast<unsigned char>(kNonceAlphabet[b % kNonceAlphabetSize]);
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string SigningText(const std::map<std::string, std::string>& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += name + "=" + (value.empty() ? std::string("-") : value);
  }
  return text;
}

std::string MakeSign(const std::map<std::string, std::string>& params, const std::string& pem) {
  return Base64Encode(RsaSign(SigningText(params), pem, "SHA256"));
}

std::string CalcDigest(const std::string& data, const std::string& algorithm) {
  const EVP_MD* md = EVP_get_digestbyname(algorithm.c_str());
  if (!md) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string RsaSign(const std::string& data, const std::string& pem, const std::string& digest) {
  if (pem.empty()) return {};
  const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
  if (!md) return {};
  // PEM_read_bio_PrivateKey takes PKCS#8 and PKCS#1 alike.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return {};
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return {};
  }
  sig.resize(len);
  return sig;
}

std::string AesDecrypt(const std::string& cipher, const std::string& key, const std::string& iv,
                       int flags) {
  if (iv.size() != 16 || cipher.empty()) return {};
  // Keys of a valid AES length are used as they are; any other key text
  // (the 128-byte material) is reduced to an AES-256 key by SHA-256.
  std::string k = key;
  const EVP_CIPHER* alg = nullptr;
  if (k.size() == 16) {
    alg = EVP_aes_128_cbc();
  } else if (k.size() == 24) {
    alg = EVP_aes_192_cbc();
  } else {
    if (k.size() != 32) k = CalcDigest(key, "SHA256");
    alg = EVP_aes_256_cbc();
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string out(cipher.size() + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), alg, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), (flags & kAesBlockPadding) ? 1 : 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n1,
                        reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[n1]), &n2) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

std::string DecryptPrivateKey(const std::string& blob) {
  std::string cipher = Base64Decode(blob);
  if (cipher.empty()) return {};
  return AesDecrypt(cipher, KeyMaterial(), UnwrapIv(), kAesBlockPadding);
}

std::string LoadKeyBlob(bool production) {
  std::string path = GetConfigIniValue(production ? "release_sign_key_file" : "test_sign_key_file", "");
  if (path.empty()) return production ? kReleaseKeyBlob : kTestKeyBlob;
  std::ifstream in(path, std::ios::binary);
  std::string blob;
  if (in) {
    blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (!in || blob.size() > kMaxKeyBlobBytes) {
    TLOG_ERR(L"sign key file unreadable: %S", path.c_str());
    return {};
  }
  return blob;
}

bool BuildRequestBody(bool production, std::string* body, std::string* platform) {
  RequestStamp stamp;
  stamp.timestamp_ms = NowMs();
  stamp.nonce = GenerateNonce(kNoncePicks);
  return BuildRequestBodyFrom(production, CollectMachineFacts(), stamp, body, platform);
}

bool BuildRequestBodyFrom(bool production, const MachineFacts& facts, const RequestStamp& stamp,
                          std::string* body, std::string* platform) {
  std::map<std::string, std::string> params;
  params["appId"] = production ? kReleaseAppId : kTestAppId;
  params["nonce"] = stamp.nonce;
  params["sign_type"] = "RSA2";
  params["timestamp"] = std::to_string(stamp.timestamp_ms);
  params["sn"] = facts.serial;
  TLOG_INF(L"sn: %S", facts.serial.c_str());
  params["mtm"] = GetMtm(facts);
  TLOG_INF(L"mtm: %S", params["mtm"].c_str());
  params["channel"] = facts.channel;
  TLOG_INF(L"channel: %S", facts.channel.c_str());
  params["platform"] = GetPlatformName(facts);
  TLOG_INF(L"arch: %S", params["platform"].c_str());
  *platform = params["platform"];
  params["mt"] = GetMt(facts);
  TLOG_INF(L"mt: %S", params["mt"].c_str());
  params["os"] = facts.os_name;
  params["clientVersion"] = facts.client_version;
  params["positionId"] = "2";

  std::string pem = DecryptPrivateKey(LoadKeyBlob(production));
  std::string sign = MakeSign(params, pem);
  // The key lives only for this call.
  OPENSSL_cleanse(&pem[0], pem.size());

  Json::Value root(Json::objectValue);
  for (const auto& [name, value] : params) {
    if (name != "timestamp") root[name] = value;
  }
  root["timestamp"] = Json::Int64(stamp.timestamp_ms);
  root["sign"] = sign;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  *body = Json::writeString(writer, root);
  TLOG_DBG(L"send msg: %S", body->c_str());
  return true;
}

bool IsMemoryEnoughForModel(const MachineFacts& facts) {
  return facts.memory_known && (facts.memory_kib >> 20) >= kModelMemoryGiB;
}

bool ParseDownloadInfoResponse(const std::string& body, const std::string& platform,
                               const MachineFacts& facts, DownloadInfoList* list,
                               bool* not_supported) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    TLOG_INF(L"Response format error");
    return false;
  }
  int code = 0;
  bool code_ok = root.isObject() && JsonInt(root["code"], &code);
  if (!code_ok || code != kSuccessCode) {
    TLOG_INF(L"Response code error : %d", code_ok ? code : 0);
    if (root.isObject() && root["message"].isString()) {
      TLOG_INF(L"Response error : %S", root["message"].asString().c_str());
    }
    return false;
  }
  const Json::Value& data = root["data"];
  if (!data.isArray()) {
    TLOG_INF(L"data not exist or not array");
    return false;
  }
  if (data.empty()) {
    *not_supported = true;
    TLOG_INF(L"data为空, 此设备不是AI PC");
    return false;
  }

  bool memory_enough = IsMemoryEnoughForModel(facts);
  TLOG_INF(L"本地是否支持安装大模型: %d", memory_enough ? 1 : 0);
  uint64_t memory_gb = 0;
  if (facts.memory_known) {
    memory_gb = facts.memory_kib >> 20;
  } else {
    TLOG_INF(L"GetInstallMemoryGB error");
  }
  TLOG_INF(L"installmem: %llu(GB)", static_cast<unsigned long long>(memory_gb));
  const bool n1x = platform == kN1xPlatform;

  for (const Json::Value& e : data) {
    if (!e.isObject() || !e["name"].isString()) continue;
    std::wstring name = LowerUnicode(Utf8ToWString(e["name"].asString()));
    int exclude = 0;
    bool excluded = JsonInt(e["excludeFromLite"], &exclude) && exclude != 0;
    if (n1x) {
      if (excluded) {
        int limit = 0;
        bool has_limit = JsonInt(e["memLimitMin"], &limit);
        bool stays = memory_gb < static_cast<uint64_t>(kN1xMemoryGiB) ? limit < kN1xMemoryGiB
                                                                       : has_limit && limit == kN1xMemoryGiB;
        if (!stays) {
          TLOG_INF(L"当前机器不支持此模块: %s(%dGB)", name.c_str(), limit);
          continue;
        }
      }
    } else if (!memory_enough && excluded) {
      TLOG_INF(L"当前机器不支持此模块: %s", name.c_str());
      continue;
    }
    int main = 0;
    if (!e["url"].isString() || !e["hash"].isString() || !JsonInt(e["main"], &main)) continue;
    if (main != 0 && (name.size() < 4 || name.compare(name.size() - 4, 4, L".exe") != 0)) name += L".exe";
    // The name becomes a file in the download folder: one plain name only.
    if (!IsPlainFileName(name)) {
      TLOG_ERR(L"file name rejected: %s", name.c_str());
      continue;
    }
    DownloadFileInfo info;
    info.name = name;
    info.url = Utf8ToWString(e["url"].asString());
    // Digests are compared as lower-case hexadecimal.
    info.hash = LowerAscii(e["hash"].asString());
    info.main = main != 0;
    list->files[name] = std::move(info);
  }
  return !list->files.empty();
}

bool GetDownloadInfosFor(const MachineFacts& facts, DownloadInfoList* list, bool* not_supported) {
  list->status = 0;
  list->files.clear();
  *not_supported = false;
  bool production = IsReleaseEnv();
  TLOG_INF(production ? L"线上环境" : L"测试环境");
  RequestStamp stamp;
  stamp.timestamp_ms = NowMs();
  stamp.nonce = GenerateNonce(kNoncePicks);
  std::string body;
  std::string platform;
  BuildRequestBodyFrom(production, facts, stamp, &body, &platform);
  std::string url = DownloadInfoOrigin(production) + kInfoPath;
  TLOG_INF(L"url: %S", url.c_str());
  std::string response;
  int status = 0;
  int result = CurlHttpRequest(Utf8ToWString(url), 1, &response, body, &status, kContentTypeLine,
                               kRequestTimeoutS);
  TLOG_INF(L"GetDownloadInfos result = %d, statusCode = %d", result, status);
  TLOG_INF(L"GetDownloadInfos response: %S", response.c_str());
  if (result != 0 || status != 200) return false;
  return ParseDownloadInfoResponse(response, platform, facts, list, not_supported);
}

bool GetDownloadInfos(DownloadInfoList* list, bool* not_supported) {
  return GetDownloadInfosFor(CollectMachineFacts(), list, not_supported);
}
