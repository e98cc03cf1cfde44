/*
 * Works out which proxy, if any, a URL should be fetched through. GetSystemProxyForUrl lets the
 * per-user settings decide whether to look at all, takes the first usable answer from libproxy,
 * drops it when the environment's bypass list covers the host, and reduces what is left to one
 * entry. An empty string means a direct connection at each of these stages, so a failed discovery
 * ends the same way as no proxy.
 */
#include "common/net/WinhttpHelper.h"

#include <curl/curl.h>
#include <proxy.h>

#include <cstdlib>
#include <cwctype>

#include "common/AppHelper.h"
#include "common/FileUtils.h"
#include "common/logger.h"
#include "common/net/url_for_log.h"
#include "platform/text_util.h"

namespace {

constexpr wchar_t kInternetSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

bool EndsWith(const std::wstring& s, const std::wstring& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `name` is the host or one of its parent domains (whole labels only).
bool HostInDomain(const std::wstring& host, const std::wstring& name) {
  if (name.empty()) return false;
  if (name[0] == L'.') return EndsWith(host, name);
  return host == name || EndsWith(host, L"." + name);
}

// The environment's bypass list in the ";"-separated form.
std::wstring BypassListFromEnvironment() {
  const char* v = std::getenv("no_proxy");
  // The lowercase variable wins; an empty one counts as unset.
  if (!v || !*v) v = std::getenv("NO_PROXY");
  if (!v) return {};
  std::wstring list = Utf8ToWString(v);
  for (wchar_t& c : list) {
    if (c == L',') c = L';';
  }
  return list;
}

// libproxy answers with URLs; "direct://" means no proxy. Schemes libcurl
// cannot use are skipped.
std::wstring ProxyFromLibproxy(const std::string& url) {
  pxProxyFactory* factory = px_proxy_factory_new();
  if (!factory) {
    TLOG_ERR(L"WinHttpOpen failed: %d", errno);
    return {};
  }
  std::wstring proxy;
  char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
  for (size_t i = 0; proxies && proxies[i]; ++i) {
    std::string p = proxies[i];
    // A direct answer ends the search even if proxies follow it, which keeps libproxy's order of
    // preference.
    if (p.rfind("direct://", 0) == 0) break;
    if (p.rfind("socks://", 0) == 0) p = "socks5://" + p.substr(8);
    if (p.rfind("http://", 0) == 0 || p.rfind("https://", 0) == 0 || p.rfind("socks4://", 0) == 0 ||
        p.rfind("socks4a://", 0) == 0 || p.rfind("socks5://", 0) == 0 || p.rfind("socks5h://", 0) == 0) {
      proxy = Utf8ToWString(p);
      break;
    }
  }
  if (proxies) px_proxy_factory_free_proxies(proxies);
  px_proxy_factory_free(factory);
  return proxy;
}

}  // namespace

bool IsProxyConfiguredByUser() {
  const uint32_t access = platform::kKeyRead | platform::kKeyWow64_64Key;
  std::wstring pac;
  if (RegReadString(RegRoot::kCurrentUser, kInternetSettingsKey, L"AutoConfigURL", &pac, access) &&
      !pac.empty()) {
    return true;
  }
  uint32_t enable = 0;
  // An unreadable value lets discovery run, so proxies set through the environment or the desktop
  // are still found. Only a value that reads as something other than 1 rules them out.
  if (!RegReadDword(RegRoot::kCurrentUser, kInternetSettingsKey, L"ProxyEnable", &enable, access)) {
    return true;
  }
  return enable == 1;
}

std::wstring GetSystemProxyForUrl(const std::wstring& url) {
  if (!IsProxyConfiguredByUser()) {
    TLOG_INF(L"No proxy configured by user");
    return {};
  }
  std::wstring bypass = BypassListFromEnvironment();
  if (!bypass.empty()) TLOG_INF(L"Proxy bypass list: %s", bypass.c_str());
  std::wstring proxy = ProxyFromLibproxy(WStringToUtf8(url));
  if (!proxy.empty()) {
    TLOG_INF(L"System default proxy: %s", UrlForLogW(proxy).c_str());
    if (ShouldBypassProxy(url, bypass)) {
      TLOG_INF(L"URL should bypass proxy: %s", UrlForLogW(url).c_str());
      proxy.clear();
    }
  }
  if (proxy.empty()) {
    TLOG_INF(L"No proxy for URL: %s", UrlForLogW(url).c_str());
    return {};
  }
  std::wstring result = SelectProxyForScheme(proxy, url);
  TLOG_INF(L"Final proxy for URL [%s]: %s", UrlForLogW(url).c_str(), UrlForLogW(result).c_str());
  return result;
}

bool ShouldBypassProxy(const std::wstring& url, const std::wstring& bypass_list) {
  if (bypass_list.empty()) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  std::wstring host;
  char* host_part = nullptr;
  // Using libcurl's parser keeps the port, user and path out of the comparison. A URL it cannot
  // parse is not bypassed, so the proxy is kept.
  bool ok = curl_url_set(u, CURLUPART_URL, WStringToUtf8(url).c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host_part, 0) == CURLUE_OK;
  if (ok) host = platform::AsciiLower(Utf8ToWString(host_part));
  // The host was copied above. If parsing failed the pointer is still null, which curl_free
  // accepts.
  curl_free(host_part);
  curl_url_cleanup(u);
  if (!ok) return false;
  std::wstring list = platform::AsciiLower(bypass_list);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    std::wstring entry = platform::Trim(list.substr(start, end == std::wstring::npos ? end : end - start));
    // Going one past the end stops the loop after the last entry: for "a;b" start runs 0, 2, 4.
    start = end == std::wstring::npos ? list.size() + 1 : end + 1;
    // An empty entry would otherwise match every host.
    if (entry.empty()) continue;
    if (entry == L"<local>") {
      if (host.find(L'.') == std::wstring::npos) return true;
    } else if (entry[0] == L'*') {
      // "*" alone matches every host. "*.example.com" leaves ".example.com" and covers subdomains
      // only, while "*example.com" also covers the domain itself.
      std::wstring rest = entry.substr(1);
      if (rest.empty() || HostInDomain(host, rest)) return true;
    } else if (entry.find(L'*') != std::wstring::npos) {
      // A star after the first character, as in "10.0.*", is not interpreted; the entry is passed
      // over.
      continue;
    } else if (HostInDomain(host, entry)) {
      return true;
    }
  }
  return false;
}

std::wstring SelectProxyForScheme(const std::wstring& proxy_list, const std::wstring& url) {
  if (proxy_list.empty()) return {};
  std::wstring key = url.rfind(L"https://", 0) == 0 ? L"https=" : L"http=";
  // For "http=a:1;https=b:2" and the key "https=", the key is found at 9, the value starts at 15
  // and runs to the end: "b:2".
  auto value_after = [&](const std::wstring& k) -> std::wstring {
    size_t pos = proxy_list.find(k);
    if (pos == std::wstring::npos) return {};
    size_t start = pos + k.size();
    size_t end = proxy_list.find(L';', start);
    return proxy_list.substr(start, end == std::wstring::npos ? end : end - start);
  };
  if (proxy_list.find(key) != std::wstring::npos) return value_after(key);
  // An https URL without an entry of its own falls back on the http one.
  if (proxy_list.find(L"http=") != std::wstring::npos) return value_after(L"http=");
  return proxy_list.substr(0, proxy_list.find(L';'));
}
