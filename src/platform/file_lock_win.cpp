// Windows side of file_lock.h: LockFileEx on the file's first byte, released by closing the
// handle (or the program's end).
#include "platform/file_lock.h"
#include "platform/win32_common.h"

namespace platform {

using win32::widen;

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

bool FileLock::try_lock(const std::string& path, bool& failed) {
    failed = false;
    if (handle_ == -1) {
        // Shared for reading, writing and deleting: the lock, not the sharing mode, keeps the
        // others out, and each of them opens the file the same way.
        HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            failed = true;
            return false;
        }
        handle_ = reinterpret_cast<std::intptr_t>(file);
    }
    OVERLAPPED at{};
    if (LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                   0, &at))
        return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION) {
        failed = true;
    }
    return false;
}

void FileLock::unlock() {
    locked_ = false;
    if (handle_ == -1) return;
    CloseHandle(as_handle(handle_));  // lets go of the lock
    handle_ = -1;
}

}  // namespace platform
