#ifndef QUENDIX_NETLIB_BASE_TESTS_CODEC_TOOLS_HELPER_H_
#define QUENDIX_NETLIB_BASE_TESTS_CODEC_TOOLS_HELPER_H_

// Runs independent command-line tools (openssl, gzip, base64, sha1sum...) on
// temporary files so the codecs are checked against other implementations.

#include <cstdint>
#include <string>

namespace zq_test {

// A private temporary directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Full path of `name` inside the directory.
  std::string Path(const std::string& name) const;
  // Writes `bytes` to `name` and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;

 private:
  std::string dir_;
};

struct ToolResult {
  int exit_code = -1;
  std::string out;  // stdout
};

// Runs `command` with /bin/sh and collects its stdout.
ToolResult RunTool(const std::string& command);

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t n, uint32_t seed);

std::string ToHex(const std::string& bytes);

}  // namespace zq_test

#endif  // QUENDIX_NETLIB_BASE_TESTS_CODEC_TOOLS_HELPER_H_
