// This process's memory: pages taken straight from the system, the C library's pools, and the
// figures of the process (memory, descriptors, threads). One file per system: memory_posix.cpp
// and memory_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Memory taken straight from the system, in whole pages, for a large buffer that is given back
// as soon as it is no longer needed (the allocator would keep freed memory resident for reuse).
// Pages are zero and not resident until first written. nullptr when the system has none.
void* allocate_pages(std::size_t bytes);
void release_pages(void* pages, std::size_t bytes);

// The most resident memory (bytes) this process has held at any moment so far: the peak
// resident set of its own address space on Linux (VmHWM), the peak working set on Windows; 0 when
// it cannot be read.
std::uint64_t peak_resident_memory_bytes();

// Keeps the C library's allocator to a small, fixed number of memory pools (glibc: M_ARENA_MAX)
// instead of one per thread up to eight per CPU. Every relayed connection runs short-lived threads;
// with a pool per thread, memory freed in one pool is not reused by threads of another, and
// resident memory creeps up under connection churn. Call at program start, before any thread.
// Windows: nothing to do (the process heap is shared by all threads).
void limit_allocator_arenas();

// Figures of this process, for the benchmark and soak programs; 0 when the system does not say.
// Resident memory in bytes (Windows: the working set); open descriptors (Windows: handles of any
// kind); running threads.
std::size_t resident_memory_bytes();
std::size_t open_descriptor_count();
std::size_t thread_count();

}  // namespace platform
