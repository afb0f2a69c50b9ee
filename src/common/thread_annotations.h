// Lock annotations the compiler checks (clang's -Wthread-safety; `make thread-safety` builds with it),
// and the annotated mutex and lock they need: std::mutex carries no annotations in libstdc++, so
// guarded state uses ds::Mutex. Under other compilers the macros expand to nothing.
//
//   class Table {
//     mutable Mutex mu_;
//     std::map<std::string, std::string> rows_ GUARDED_BY(mu_);
//    public:
//     void Set(std::string k, std::string v) { MutexLock l(mu_); rows_[k] = v; }
//   };
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DS_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) DS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) DS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) DS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DS_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DS_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DS_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ds {

// A std::mutex the analysis knows as a capability. Not copyable or movable.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For std::condition_variable_any and std::scoped_lock, which call lock()/unlock().
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a Mutex for its scope, and may let it go and take it again inside (around a slow call that
// must not run under the lock).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A reader/writer mutex for state read far more often than written.
class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Waits on a Mutex the caller holds (through MutexLock): the mutex is released while waiting and held
// again when the wait returns, which the analysis cannot follow inside, hence its exemption.
class CondVar {
 public:
  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(mu, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d, Pred pred)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(mu, d, std::move(pred));
  }
  // Without a predicate: the caller loops and re-checks its state (spurious wake-ups happen).
  void Wait(Mutex& mu) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS { cv_.wait(mu); }
  template <typename ClockT, typename Duration>
  std::cv_status WaitUntil(Mutex& mu, std::chrono::time_point<ClockT, Duration> t)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_until(mu, t);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace ds
