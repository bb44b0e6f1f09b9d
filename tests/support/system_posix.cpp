// Linux side of system.h.
#include "support/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace testsupport {

platform::ProcessId current_process_id() { return ::getpid(); }

bool process_exists(platform::ProcessId id) {
    return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM);
}

bool kill_process(platform::ProcessId id) { return id > 0 && ::kill(static_cast<pid_t>(id), SIGKILL) == 0; }

bool pause_process(platform::ProcessId id) {
    return id > 0 && ::kill(static_cast<pid_t>(id), SIGSTOP) == 0;
}

bool resume_process(platform::ProcessId id) {
    return id > 0 && ::kill(static_cast<pid_t>(id), SIGCONT) == 0;
}

bool confine_to_cpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    return !cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

bool append_to_file(const std::string& path, const std::string& bytes) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0) return false;
    const ssize_t n = ::write(file, bytes.data(), bytes.size());  // O_APPEND: one piece
    ::close(file);
    return n == static_cast<ssize_t>(bytes.size());
}

void set_environment_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void binary_standard_output() {}

bool running_under_wine() { return false; }

std::vector<std::string> open_descriptors() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return names;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
    });
    return names;
}

bool raise_open_file_limit_to(std::int64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t want = static_cast<rlim_t>(wanted);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool DescriptorShortage::supported() { return true; }

bool DescriptorShortage::start(int limit, int keep_free) {
    release();
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
    saved_limit_ = static_cast<std::int64_t>(saved.rlim_cur);
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0 ||
                 (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held_.push_back(fd);
    for (int i = 0; i < keep_free && !held_.empty(); ++i) {
        ::close(held_.back());
        held_.pop_back();
    }
    return !held_.empty();
}

void DescriptorShortage::release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (saved_limit_ >= 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = static_cast<rlim_t>(saved_limit_);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        saved_limit_ = -1;
    }
}

}  // namespace testsupport
