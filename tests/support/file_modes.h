// File permissions that bind the tests even when they run as root. Root keeps
// its uid (so it still owns its build and scratch folders, wherever they are)
// and gives up only the two capabilities that let it past file modes:
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH.
#pragma once

#include <sys/capability.h>

namespace quillfern::testing {

// For the calling thread, while the object lives: the two capabilities are
// taken out of its effective set and given back at the end. Code that runs on
// other threads keeps them.
class FileModesBind {
  public:
    FileModesBind();
    ~FileModesBind();
    FileModesBind(const FileModesBind&) = delete;
    FileModesBind& operator=(const FileModesBind&) = delete;

    // Whether file modes now stop this thread: a file of mode 0 cannot be
    // opened (checked, not assumed).
    bool active() const { return active_; }

  private:
    cap_t saved_ = nullptr;
    bool active_ = false;
};

// For a child process about to exec: prepared in the parent, applied in the
// child between fork and exec (apply only makes system calls). The child and
// what it runs lose the two capabilities for good, also across exec, where
// root would otherwise get every capability of its bounding set back.
class FileOverrideDrop {
  public:
    FileOverrideDrop();
    ~FileOverrideDrop();
    FileOverrideDrop(const FileOverrideDrop&) = delete;
    FileOverrideDrop& operator=(const FileOverrideDrop&) = delete;

    // Returns 0, or the errno of the call that failed.
    int applyInChild() const;

  private:
    cap_t reduced_ = nullptr;
};

}  // namespace quillfern::testing
