// Shared helpers of the common library's tests.
#ifndef COMMON_TESTS_COMMON_TEST_HELPER_H_
#define COMMON_TESTS_COMMON_TEST_HELPER_H_

#include <string>
#include <vector>

namespace common_test {

// A temporary directory for one test, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::wstring WFile(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
int Run(const std::string& command);
// Splits a file of length-prefixed inverted records; false on a torn record.
bool DecodeRecords(const std::string& bytes, std::vector<std::string>* lines);
// What the process-wide logger wrote so far (plain text in tests).
std::string GlobalLogText();

// A test CA and signing certificates made with the openssl tool.
class TestPki {
 public:
  explicit TestPki(const std::string& dir);
  // A leaf certificate signed by the CA with subject organisation `org`;
  // `eku` is the extendedKeyUsage value ("codeSigning", "serverAuth").
  bool MakeSigner(const std::string& name, const std::string& org, const std::string& eku);
  // Writes `file`.sig, a detached DER CMS signature made with signer `name`.
  bool Sign(const std::string& name, const std::string& file);
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace common_test

#endif  // COMMON_TESTS_COMMON_TEST_HELPER_H_
