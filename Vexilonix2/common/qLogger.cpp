/*
 * Each logger pairs a file opened for appending with a thread that keeps calling one callback
 * while enabled is 1. Creating it starts nothing; enabling starts the thread, and disabling clears
 * the flag and joins. Destroying disables first, because the callback is handed the file. No lock
 * guards the thread pointer, so calls on one logger must not overlap.
 */
#include "qLogger.h"

#include <atomic>
#include <new>

#include "qFile.h"
#include "qThread.h"

namespace {

// Marks a usable logger: stored last on creation, cleared just before the memory is freed.
constexpr uint16 kLoggerCheck = 0xDEED;

}  // namespace

struct qLogger {
  uint32 id;
  qLoggerCallback callback;
  qFile* file;
  qThread* thread;  // while one runs
  // The loop's stop flag, atomic because the controlling thread writes it while the logger thread
  // reads it.
  std::atomic<uint8> enabled;
  uint16 check;
};

namespace {

// The logger whose thread this is; lets a callback's own stop return at once.
thread_local const qLogger* tRunningLogger = nullptr;

bool sValid(const qLogger* logger) { return logger != nullptr && logger->check == kLoggerCheck; }

void sRunLog(qLogger* logger) {
  tRunningLogger = logger;
  while (sValid(logger) && logger->enabled == 1) logger->callback(logger->file, logger->id);
  tRunningLogger = nullptr;
}

void* sLoggerThread(void* logger) {
  sRunLog(static_cast<qLogger*>(logger));
  return nullptr;
}

}  // namespace

qLogger* qLogger_Create(uint32 id, qLoggerCallback callback, const char* path) {
  if (callback == nullptr) return nullptr;
  // Zeroed, so the new logger has no thread and is not enabled.
  qLogger* logger = new (std::nothrow) qLogger{};
  if (logger == nullptr) return nullptr;
  logger->file = qFile_Open(path, qFileModeAppend);
  if (logger->file == nullptr) {
    delete logger;
    return nullptr;
  }
  qFile_SetUnbuffered(logger->file);
  logger->id = id;
  logger->callback = callback;
  logger->check = kLoggerCheck;
  return logger;
}

qErr qLogger_Enable(qLogger* logger) {
  if (!sValid(logger)) return qErrParam;
  if (logger->thread != nullptr) return qErrNone;
  // Set before the thread exists; otherwise its loop could read 0 and end at once.
  logger->enabled = 1;
  logger->thread = qThread_Create(sLoggerThread, logger);
  if (logger->thread != nullptr) return qErrNone;
  logger->enabled = 0;
  return qErrResource;
}

qErr qLogger_Disable(qLogger* logger) {
  if (!sValid(logger)) return qErrParam;
  if (tRunningLogger == logger) return qErrNone;  // joining itself would never end
  if (logger->thread == nullptr) return qErrNone;
  // Must precede the join, which waits for the loop to see it.
  logger->enabled = 0;
  return qThread_Destroy(&logger->thread) == 0 ? qErrNone : qErrUnknown;
}

qErr qLogger_Destroy(qLogger** logger) {
  if (logger == nullptr || !sValid(*logger)) return qErrNone;
  if (tRunningLogger == *logger) return qErrBusy;  // it would free itself under its thread
  qErr err = qLogger_Disable(*logger);
  qFile_Close(&(*logger)->file);
  if (err != qErrNone) return err;
  (*logger)->check = 0;
  delete *logger;
  *logger = nullptr;
  return qErrNone;
}
