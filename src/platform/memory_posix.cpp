// Linux side of memory.h.
#include "platform/memory.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace platform {

std::uint64_t peak_resident_memory_bytes() {
    // VmHWM, the high-water mark of this process's own address space. getrusage's ru_maxrss is
    // no use here: a spawned child inherits there the resident size its parent had at the spawn.
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 0;
    char text[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(text, sizeof text, status) != nullptr)
        found = std::sscanf(text, "VmHWM: %llu kB", &kib) == 1;
    std::fclose(status);
    return found ? kib * 1024 : 0;
}

void* allocate_pages(std::size_t bytes) {
    void* pages =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void release_pages(void* pages, std::size_t bytes) {
    if (pages) ::munmap(pages, bytes);
}

void limit_allocator_arenas() {
#ifdef M_ARENA_MAX
    // Two pools: the relay's threads allocate only when a connection starts and ends, never while
    // bytes flow, so they hardly ever wait for each other's pool.
    ::mallopt(M_ARENA_MAX, 2);
#endif
}

std::size_t resident_memory_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t open_descriptor_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // less the directory's own descriptor
}

std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

}  // namespace platform
