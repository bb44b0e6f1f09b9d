// Windows side of memory.h.
#include "platform/memory.h"

#include "platform/win32_common.h"

// After windows.h: K32GetProcessMemoryInfo from kernel32 (Windows 7 and later); the thread
// snapshot.
#include <psapi.h>
#include <tlhelp32.h>

namespace platform {

std::uint64_t peak_resident_memory_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    // The structure's size goes in before the call, which uses it to tell the layout.
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<std::uint64_t>(counters.PeakWorkingSetSize);
}

void* allocate_pages(std::size_t bytes) {
    // Reserves and commits in one step; committed pages read as zero and take up physical memory
    // only once touched.
    return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// The size goes unused: MEM_RELEASE requires a size of 0 and frees the whole reservation, so
// `pages` must be the address that allocate_pages() returned.
void release_pages(void* pages, std::size_t) {
    if (pages) VirtualFree(pages, 0, MEM_RELEASE);
}

void limit_allocator_arenas() {}  // one process heap for every thread

std::size_t resident_memory_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

std::size_t open_descriptor_count() {
    DWORD handles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &handles) ? handles : 0;
}

std::size_t thread_count() {
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    CloseHandle(snapshot);
    return count;
}

}  // namespace platform
