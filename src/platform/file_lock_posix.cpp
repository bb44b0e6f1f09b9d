// Linux side of file_lock.h: flock(2) on the open file, released by close (or the program's end).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"

namespace platform {

bool FileLock::try_lock(const std::string& path, bool& failed) {
    failed = false;
    if (handle_ == -1) {
        int fd = -1;
        do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            failed = true;
            return false;
        }
        handle_ = fd;
    }
    // A lock taken through another descriptor, in this process or another, keeps this one out.
    int result = -1;
    do result = ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) return true;
    if (errno != EWOULDBLOCK) {
        failed = true;
    }
    return false;
}

void FileLock::unlock() {
    locked_ = false;
    if (handle_ == -1) return;
    ::close(static_cast<int>(handle_));  // lets go of the lock
    handle_ = -1;
}

}  // namespace platform
