// An Xvfb server for a test, on a display no other server holds.
#ifndef INSTALLER_TESTS_XVFB_SERVER_H_
#define INSTALLER_TESTS_XVFB_SERVER_H_

#include <sys/types.h>

#include <string>

namespace xvfb_test {

// Starts Xvfb on a free display and waits until it is that display's owner
// and answers: its pid in the display's lock file, the socket file made, and
// an X connection setup answered with success. A number
// another test program holds (a pid-derived choice, or two programs
// choosing at once) makes that Xvfb exit at its lock, and the next number
// is tried; a test that went on regardless reached the other program's
// server through the shared socket file, and lost its windows when that
// test ended. (-displayfd does not do: each test runs in its own network
// namespace, where another server's abstract socket is not seen.)
// Xvfb's output is appended to `log`. Returns its pid and sets *display
// (":N"), or -1.
pid_t StartXvfb(const std::string& log, std::string* display, int wait_ms = 10000);

}  // namespace xvfb_test

#endif  // INSTALLER_TESTS_XVFB_SERVER_H_
