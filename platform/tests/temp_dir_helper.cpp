/*
 * Gives tests a scratch directory that is deleted with its object, plus small helpers to read and
 * write whole files and run shell commands.
 */
#include "platform/tests/temp_dir_helper.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/temp_files.h"

namespace platform_test {

TempDir::TempDir() {
  std::string templ = "/tmp/velunai_testXXXXXX";
  // If creation fails, path_ stays empty and the destructor removes nothing.
  if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
  if (!path_.empty()) platform::RemoveTreeNoFollow(path_);
}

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

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  // A command that did not exit normally, such as one ended by a signal, gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace platform_test
