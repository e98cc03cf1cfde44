// cmake/tsan.supp hides what GLib's own locks report. Every UI callback runs
// with GLib frames below it (g_main_context_dispatch), so a suppression that
// names a whole GLib library would hide a lock-order inversion between two
// of our own mutexes taken in such a callback too.
#if defined(__SANITIZE_THREAD__)

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(TsanSuppressions, KeepOurLockOrderInGLibCallbacks) {
  const std::string program = std::string(VELUNAI_BINARY_DIR) + "/bin/glib_lock_order";
  // Only the project's suppressions, and the report on our pipe.
  const std::string command = "TSAN_OPTIONS='suppressions=" + std::string(VELUNAI_SOURCE_DIR) +
                              "/cmake/tsan.supp:log_path=stderr:exitcode=0' '" + program + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  EXPECT_NE(out.find("WARNING: ThreadSanitizer: lock-order-inversion"), std::string::npos) << out;
  EXPECT_NE(out.find("SecondThenFirst"), std::string::npos) << out;
}

}  // namespace

#endif  // __SANITIZE_THREAD__
