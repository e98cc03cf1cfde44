// SHA-256 of a file's content.
#ifndef PLATFORM_FILE_DIGEST_H_
#define PLATFORM_FILE_DIGEST_H_

#include <string>

namespace platform {

// Lower-case hex; false when the file cannot be read.
bool Sha256FileHex(const std::string& path, std::string* hex_out);
std::string Sha256Hex(const void* data, size_t size);

}  // namespace platform

#endif  // PLATFORM_FILE_DIGEST_H_
