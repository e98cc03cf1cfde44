/*
 * Searches the process's own command line as one text, read once from /proc with the NUL
 * separators turned into spaces, so options are found by substring, not by argument.
 */
#include "installer/command_line.h"

#include <fstream>
#include <iterator>

#include "platform/text_util.h"

namespace {

const std::string& CommandLine() {
  static const std::string line = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : raw) {
      if (c == '\0') c = ' ';
    }
    return raw;
  }();
  return line;
}

}  // namespace

bool HasCmdOption(const std::string& name) {
  return CommandLine().find("--" + name) != std::string::npos;
}

// In "app --vl-env=test --x" the value of vl-env starts at 13 and the next "--" is at 18; the 5
// characters between trim to "test".
std::string CmdOptionValueIn(const std::string& command_line, const std::string& name) {
  std::string key = "--" + name + "=";
  size_t pos = command_line.find(key);
  if (pos == std::string::npos) return {};
  size_t start = pos + key.size();
  size_t end = command_line.find("--", start);
  return platform::Trim(command_line.substr(start, end == std::string::npos ? end : end - start));
}

std::string GetCmdOptionValue(const std::string& name) { return CmdOptionValueIn(CommandLine(), name); }

