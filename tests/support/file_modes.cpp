#include "support/file_modes.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "support/process.h"

namespace quillfern::testing {

namespace {

constexpr std::array<cap_value_t, 2> kFileOverride = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// A file of mode 0 in a fresh folder: whether opening it for reading fails
// with EACCES.
bool modesStopThisThread() {
    const TempDir folder;
    const std::string file = folder.path() + "/probe";
    const int created = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0);
    if (created < 0) {
        return false;
    }
    ::close(created);
    const int opened = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened >= 0) {
        ::close(opened);
        return false;
    }
    return errno == EACCES;
}

}  // namespace

FileModesBind::FileModesBind() : saved_(cap_get_proc()) {
    if (saved_ != nullptr) {
        cap_t lowered = cap_dup(saved_);
        if (lowered != nullptr &&
            cap_set_flag(lowered, CAP_EFFECTIVE, static_cast<int>(kFileOverride.size()),
                         kFileOverride.data(), CAP_CLEAR) == 0) {
            cap_set_proc(lowered);
        }
        cap_free(lowered);
    }
    active_ = modesStopThisThread();
}

FileModesBind::~FileModesBind() {
    if (saved_ != nullptr) {
        cap_set_proc(saved_);
        cap_free(saved_);
    }
}

FileOverrideDrop::FileOverrideDrop() : reduced_(cap_get_proc()) {
    if (reduced_ != nullptr) {
        for (const cap_flag_t flag : {CAP_EFFECTIVE, CAP_PERMITTED, CAP_INHERITABLE}) {
            cap_set_flag(reduced_, flag, static_cast<int>(kFileOverride.size()),
                         kFileOverride.data(), CAP_CLEAR);
        }
    }
}

FileOverrideDrop::~FileOverrideDrop() {
    cap_free(reduced_);
}

int FileOverrideDrop::applyInChild() const {
    if (reduced_ == nullptr) {
        return ENOMEM;
    }
    // Out of the bounding set first: that needs CAP_SETPCAP, which stays.
    // Only root gets its bounding set back across exec.
    for (const cap_value_t cap : kFileOverride) {
        if (::geteuid() == 0 && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 &&
            ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            return errno;
        }
    }
    return cap_set_proc(reduced_) == 0 ? 0 : errno;
}

}  // namespace quillfern::testing
