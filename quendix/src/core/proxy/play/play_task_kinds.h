#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_TASK_KINDS_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_TASK_KINDS_H_

namespace zq {

class TaskFactory;

// Binds the play task kinds (default, chunked, phased) to their classes.
void RegisterPlayTasks(TaskFactory& factory);

// Registers the "play" and "pct" settings steps.
void RegisterPlaySections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_TASK_KINDS_H_
