/*
 * Sends a formatted line to the enabled sinks of a logger and holds the process-wide level and
 * default logger. LogV takes a snapshot of the sink list, fills a LogRecord, formats it with a
 * sink's tokens and calls Write. The setters build a new list or name and swap it in, so a call
 * already running finishes with the list it loaded. LogV doesn't test the level itself.
 */
#include "quendix/netlib/log/logger.h"

#include <atomic>
#include <utility>

namespace lm {
namespace {

constexpr char kInitialName[] = "lumo";

std::atomic<int> g_level{kNone};

// Created before main and never destroyed: threads that still log while the
// process exits must not find it gone. exit() flushes the sinks' files.
Logger* const g_default_logger = DefaultLogger();

}  // namespace

Logger::Logger(SinkerList sinks)
    : name_(std::make_shared<const std::string>(kInitialName)) {
  if (sinks.empty()) sinks.push_back(std::make_shared<WindbgSinker>());
  sinks_ = std::make_shared<const SinkerList>(std::move(sinks));
}

Logger::~Logger() = default;

int Logger::Log(Logger* logger, int level, const char* name, const char* file, int line,
                const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = LogV(logger, level, name, file, line, format, args);
  va_end(args);
  return rc;
}

int Logger::LogV(Logger* logger, int level, const char* name, const char* file, int line,
                 const char* format, va_list args) {
  if (!logger) return 0;
  std::shared_ptr<const SinkerList> sinks = std::atomic_load(&logger->sinks_);
  if (!sinks || sinks->empty()) return 0;
  // Holds the name for the whole call, since SetName on another thread may drop the logger's copy
  // while record.name points into it.
  std::shared_ptr<const std::string> own_name;
  if (!name || name[0] == '\0') {
    own_name = std::atomic_load(&logger->name_);
    name = own_name->c_str();
  }

  LogRecord record;
  record.level = level;
  record.name = name;
  record.file = file ? file : "";
  record.line = line;
  record.thread_id = CurrentThreadId();
  record.format = format ? format : "";

  // One line per run of sinks with the same pattern.
  LogLine out;
  LogTime time;
  // The sink whose pattern out was last formatted with. Sinks with patterns A, A, B, A cause three
  // formattings, so keeping equal patterns together saves work.
  const Sinker* formatted_for = nullptr;
  for (const std::shared_ptr<Sinker>& sink : *sinks) {
    if (!sink || !sink->enabled_) continue;
    if (!formatted_for || formatted_for->pattern() != sink->pattern()) {
      time = sink->has_time() ? LogTime::Now() : LogTime();
      va_list copy;
      // Formatting uses up a va_list, so each pass needs its own copy.
      va_copy(copy, args);
      int rc = FormatLine(sink->tokens(), record, time, copy, &out);
      va_end(copy);
      // Sinks earlier in the list already have their line; the rest get none.
      if (rc != 0) return -1;
      formatted_for = sink.get();
    }
    sink->Write(level, name, &time, &out);
  }
  return 0;
}

std::string Logger::GetName() const { return *std::atomic_load(&name_); }

void Logger::SetName(std::string name) {
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(write_mutex_);
  std::atomic_store(&name_, std::make_shared<const std::string>(std::move(name)));
}

std::shared_ptr<const SinkerList> Logger::GetSinkers() const {
  return std::atomic_load(&sinks_);
}

void Logger::SetSinkers(SinkerList sinks) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // An empty list is stored as it is, unlike in the constructor; LogV then returns 0 and writes
  // nothing.
  std::atomic_store(&sinks_, std::make_shared<const SinkerList>(std::move(sinks)));
}

void Logger::AddSinker(std::shared_ptr<Sinker> sink) {
  // The lock spans the load, copy and store; without it two threads adding at once could copy the
  // same list and one sink would be lost.
  std::lock_guard<std::mutex> lock(write_mutex_);
  auto next = std::make_shared<SinkerList>(*std::atomic_load(&sinks_));
  next->push_back(std::move(sink));
  std::atomic_store(&sinks_, std::shared_ptr<const SinkerList>(std::move(next)));
}

Logger* DefaultLogger() {
  static Logger* const logger = new Logger();
  return logger;
}

int GetLevel() { return g_level.load(std::memory_order_relaxed); }

void SetLevel(int level) {
  g_level.store(level < kNone ? kNone : (level > kDebug ? kDebug : level),
                std::memory_order_relaxed);
}

const SinkerList GetSinkers() { return *DefaultLogger()->GetSinkers(); }
void AddSinker(std::shared_ptr<Sinker> sink) { DefaultLogger()->AddSinker(std::move(sink)); }
void SetSinkers(SinkerList sinks) { DefaultLogger()->SetSinkers(std::move(sinks)); }

std::string GetName() { return DefaultLogger()->GetName(); }
void SetName(std::string name) { DefaultLogger()->SetName(std::move(name)); }

}  // namespace lm
