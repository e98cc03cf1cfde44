// The download-info answer: checked, then filtered for this machine into the
// list of package files.
#ifndef INSTALLER_DOWNLOAD_INFO_ANSWER_H_
#define INSTALLER_DOWNLOAD_INFO_ANSWER_H_

#include <string>

#include "installer/download_file_info.h"
#include "installer/machine_facts.h"

// Checks the answer and fills `list`. True iff at least one file stays;
// `not_supported` is set when the service sent an empty list.
bool ParseDownloadInfoResponse(const std::string& body, const std::string& platform,
                               const MachineFacts& facts, DownloadInfoList* list,
                               bool* not_supported);

#endif  // INSTALLER_DOWNLOAD_INFO_ANSWER_H_
