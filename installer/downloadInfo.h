// The download-info conversation: a signed request naming this machine, and
// the answer's file list filtered for it. Runs on the check-stage worker.
#ifndef INSTALLER_DOWNLOADINFO_H_
#define INSTALLER_DOWNLOADINFO_H_

#include <cstdint>
#include <string>

#include "common/net/libcurHelper.h"
#include "installer/download_file_info.h"
#include "installer/machine_facts.h"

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

// `cancelled` aborts the request (the window is closing).
bool GetDownloadInfos(DownloadInfoList* list, bool* not_supported, const CancelledFunction& cancelled = {});
bool GetDownloadInfosFor(const MachineFacts& facts, DownloadInfoList* list, bool* not_supported,
                         const CancelledFunction& cancelled = {});

#endif  // INSTALLER_DOWNLOADINFO_H_
