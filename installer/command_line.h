// Options on Trovane's own command line ("--name" or "--name=value").
#ifndef INSTALLER_COMMAND_LINE_H_
#define INSTALLER_COMMAND_LINE_H_

#include <string>

bool HasCmdOption(const std::string& name);
std::string GetCmdOptionValue(const std::string& name);
// The value of `name` in a command line (pure form of GetCmdOptionValue):
// what follows "--name=" up to the next "--", trimmed.
std::string CmdOptionValueIn(const std::string& command_line, const std::string& name);

#endif  // INSTALLER_COMMAND_LINE_H_
