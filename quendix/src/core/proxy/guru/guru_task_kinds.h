#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_KINDS_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_KINDS_H_

namespace zq {

class TaskFactory;

// Binds the seekable, download, mixed, HLS and DASH task kinds to their
// classes.
void RegisterGuruTasks(TaskFactory& factory);

// Registers the "gdt", "gmt", "gpt", "ght" and "gdst" settings steps.
void RegisterGuruSections();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_KINDS_H_
