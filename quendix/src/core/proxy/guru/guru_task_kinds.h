#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_KINDS_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_KINDS_H_

namespace zq {

class TaskFactory;

// Binds the seekable, download, mixed, HLS and DASH task kinds to their
// classes.
void RegisterGuruTasks(TaskFactory& factory);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_KINDS_H_
