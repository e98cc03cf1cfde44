// The system proxy for a URL. Discovery runs through libproxy (environment
// variables, PAC, WPAD, desktop settings); the bypass list is the
// environment's no_proxy. The selection rules below then pick the entry.
// Nothing is cached: every call repeats the discovery.
#ifndef COMMON_NET_WINHTTPHELPER_H_
#define COMMON_NET_WINHTTPHELPER_H_

#include <string>

// The proxy for libcurl, or empty when none applies.
std::wstring GetSystemProxyForUrl(const std::wstring& url);

// The user's Internet settings (registry, per user): a PAC URL, or a
// "ProxyEnable" of 1 or unreadable.
bool IsProxyConfiguredByUser();

// `bypass_list` holds entries separated by ";": "<local>", "*suffix", or a
// host name. Names match whole labels at the end of the host.
bool ShouldBypassProxy(const std::wstring& url, const std::wstring& bypass_list);

// The entry of "http=a:1;https=b:2"-style lists for the URL's scheme, or the
// first entry of a plain list.
std::wstring SelectProxyForScheme(const std::wstring& proxy_list, const std::wstring& url);

#endif  // COMMON_NET_WINHTTPHELPER_H_
