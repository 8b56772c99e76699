// Lock faults scripts/check-locks must report: clang checks this file with
// -verify, so the check fails unless each marked line draws the error named
// above it (clang's text begins so), and nothing else does. It shows that
// the analysis is on (the marks of base/mutex.hpp expand to something)
// before the tree passes it.
#include "base/mutex.hpp"

namespace {

class Counter {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    ++n_;
    addLocked();
  }
  int Peek() const {
    // expected-error@+1 {{reading variable 'n_' requires holding mutex 'mu_'}}
    return n_;
  }
  void AddUnlocked() {
    // expected-error@+1 {{calling function 'addLocked' requires holding mutex 'mu_'}}
    addLocked();
  }
  void AddAfterUnlock() {
    base::MutexLock lock(mu_);
    lock.Unlock();
    // expected-error@+1 {{writing variable 'n_' requires holding mutex 'mu_'}}
    ++n_;
  }
  void WaitForWork() {
    base::MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return n_ > 0; });
    // A predicate without its REQUIRES is checked as a function of its own.
    cv_.Wait(mu_, [this] {
      // expected-error@+1 {{reading variable 'n_' requires holding mutex 'mu_'}}
      return n_ > 0;
    });
  }

 private:
  void addLocked() REQUIRES(mu_) { ++n_; }

  mutable base::Mutex mu_;
  base::CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

class Table {
 public:
  int Read() {
    base::ReaderLock lock(mu_);
    return rows_;
  }
  void WriteShared() {
    base::ReaderLock lock(mu_);
    // expected-error@+1 {{writing variable 'rows_' requires holding mutex 'mu_' exclusively}}
    ++rows_;
  }

 private:
  base::SharedMutex mu_;
  int rows_ GUARDED_BY(mu_) = 0;
};

}  // namespace
