// Wide-string form of lm::UrlForLog for the installer's log lines: download
// URLs are signed, and their query values must not reach the log file.
#ifndef COMMON_NET_URL_FOR_LOG_H_
#define COMMON_NET_URL_FOR_LOG_H_

#include <string>

#include "common/FileUtils.h"
#include "quendix/netlib/log/url_for_log.h"

inline std::wstring UrlForLogW(const std::wstring& url) {
  return Utf8ToWString(lm::UrlForLog(WStringToUtf8(url)));
}

#endif  // COMMON_NET_URL_FOR_LOG_H_
