// A temporary directory for one test, removed afterwards.
#ifndef PLATFORM_TESTS_TEMP_DIR_HELPER_H_
#define PLATFORM_TESTS_TEMP_DIR_HELPER_H_

#include <string>

namespace platform_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }  // no trailing '/'
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Runs a shell command; returns its exit status.
int Run(const std::string& command);

}  // namespace platform_test

#endif  // PLATFORM_TESTS_TEMP_DIR_HELPER_H_
