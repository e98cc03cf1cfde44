/*
 * Gives the common library's tests their temporary directories, file and shell helpers, a decoder
 * for encrypted log records and a throwaway certificate authority. TestPki works through files in
 * one directory: the constructor makes the CA, MakeSigner needs the CA's key and certificate, and
 * Sign needs the signer's. Linking this code in also registers a googletest environment that sends
 * the process-wide logger to a temporary file before the first test runs.
 */
#include "common/tests/common_test_helper.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/temp_files.h"
#include "platform/utf.h"

namespace common_test {

TempDir::TempDir() {
  std::string templ = "/tmp/velunai_testXXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer. If it
  // fails, path_ stays empty and the destructor removes nothing.
  if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
  if (!path_.empty()) platform::RemoveTreeNoFollow(path_);
}

std::wstring TempDir::WFile(const std::string& name) const {
  return platform::WideFromUtf8(File(name));
}

// A missing file and an empty one both give an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns the shell's exit status, or -1 if the command did not end by a normal exit.
int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A record is a 4-byte little-endian length followed by that many bytes with all bits flipped: 04
// 00 00 00 9e 9d 9c f5 gives "abc" and a line feed. Records decoded before a torn one stay in
// lines.
bool DecodeRecords(const std::string& bytes, std::vector<std::string>* lines) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 4) return false;
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[pos + i]);
    pos += 4;
    // Compares with the bytes left over, so no sum of position and length can wrap.
    if (bytes.size() - pos < n) return false;
    std::string line;
    for (uint32_t i = 0; i < n; ++i) line.push_back(static_cast<char>(~bytes[pos + i]));
    lines->push_back(line);
    pos += n;
  }
  return true;
}

// The key is written without a passphrase, so later openssl calls can sign without a prompt.
TestPki::TestPki(const std::string& dir) : dir_(dir) {
  ok_ = Run("cd " + dir_ +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
            " -subj '/O=Test Root/CN=Velunai Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " >/dev/null 2>&1") == 0;
}

// Makes a key and a signing request, then has the CA issue the certificate with the extensions
// from the file. That file's path is used after the cd, so dir_ has to be absolute.
bool TestPki::MakeSigner(const std::string& name, const std::string& org, const std::string& eku) {
  std::string ext = dir_ + "/" + name + ".ext";
  WriteFile(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" + eku + "\n");
  return Run("cd " + dir_ + " && openssl req -newkey rsa:2048 -nodes -keyout " + name +
             ".key -out " + name + ".csr -subj '/O=" + org + "/CN=" + name +
             "' >/dev/null 2>&1 && openssl x509 -req -in " + name +
             ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
             ".pem -extfile " + ext + " >/dev/null 2>&1") == 0;
}

bool TestPki::Sign(const std::string& name, const std::string& file) {
  return Run("openssl cms -sign -binary -in '" + file + "' -signer " + dir_ + "/" + name +
             ".pem -inkey " + dir_ + "/" + name + ".key -outform DER -out '" + file +
             ".sig' >/dev/null 2>&1") == 0;
}

}  // namespace common_test

// Every test program of the common library logs into a temporary file instead
// of the system's log folder.
#include <gtest/gtest.h>

#include "common/logger.h"
#include "platform/system_paths.h"

namespace common_test {
namespace {

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    // Set before Init so that the logger finds its lock directory already moved.
    platform::SetLockDirForTesting(dir_->path());
    CLogger::GetInstance()->Init(L"", dir_->WFile("tests.log"), CLogger::kDefaultMaxSize, 0, true);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

// Registered during static initialisation, ahead of the test run. googletest takes ownership and
// deletes the object.
[[maybe_unused]] ::testing::Environment* const g_log_env =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment());

}  // namespace

std::string GlobalLogText() { return ReadFile(CLogger::GetInstance()->log_path()); }

}  // namespace common_test
