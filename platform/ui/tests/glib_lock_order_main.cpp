// Takes two mutexes of its own in opposite orders, one of them inside a GLib
// main-loop callback, as a UI callback would: ThreadSanitizer must report the
// inversion with the project's suppressions in force (the TsanSuppressions
// test runs it). Built only with ThreadSanitizer.
#include <glib.h>

#include <mutex>

namespace {

std::mutex g_first;
std::mutex g_second;

gboolean SecondThenFirst(gpointer loop) {
  {
    std::lock_guard<std::mutex> second(g_second);
    std::lock_guard<std::mutex> first(g_first);
  }
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  {
    std::lock_guard<std::mutex> first(g_first);
    std::lock_guard<std::mutex> second(g_second);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(&SecondThenFirst, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
