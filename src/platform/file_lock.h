// A lock that several programs take on one file, so that one of them at a time reads, changes
// and writes back what they share (the remembered ports of two folders' programs). Advisory: it
// keeps out only those who take it too. One file per system: file_lock_posix.cpp (flock) and
// file_lock_win.cpp (LockFileEx).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

class FileLock {
public:
    FileLock() = default;
    // Lets go of the lock.
    ~FileLock() { unlock(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens `path` (UTF-8; made empty when missing, its folder must exist) and takes the lock on
    // it, waiting up to `timeout` while another program (or another FileLock of this one) holds
    // it. False when the file cannot be opened or the time ran out. A program that ends lets go
    // of its locks, however it ends.
    bool lock(const std::string& path, std::chrono::milliseconds timeout);
    void unlock();
    bool held() const { return locked_; }

private:
    // One attempt that does not wait: true when the lock was taken. `failed` is set when the
    // file cannot be opened or locked at all (rather than held by another).
    bool try_lock(const std::string& path, bool& failed);

    std::intptr_t handle_ = -1;  // the open file (descriptor; HANDLE on Windows)
    bool locked_ = false;
};

}  // namespace platform
