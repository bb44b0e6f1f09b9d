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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {

platform::ProcessId current_process_id() { return ::getpid(); }

// Signal 0 delivers nothing and only checks the id; EPERM means that the process is there but may
// not be signalled. Ids of 0 and below are turned away first, because kill() takes them as process
// groups.
bool process_exists(platform::ProcessId id) {
    return id > 0 && (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM);
}

bool kill_process(platform::ProcessId id) { return id > 0 && ::kill(static_cast<pid_t>(id), SIGKILL) == 0; }

bool send_console_signal(platform::ProcessId id, ConsoleSignal signal) {
    const int number = signal == ConsoleSignal::Terminate   ? SIGTERM
                       : signal == ConsoleSignal::Interrupt ? SIGINT
                                                            : SIGHUP;
    return id > 0 && ::kill(static_cast<pid_t>(id), number) == 0;
}

bool pause_process(platform::ProcessId id) {
    return id > 0 && ::kill(static_cast<pid_t>(id), SIGSTOP) == 0;
}

bool resume_process(platform::ProcessId id) {
    return id > 0 && ::kill(static_cast<pid_t>(id), SIGCONT) == 0;
}

bool confine_to_cpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Numbers outside the set are skipped, as they have no bit in it. If none is left the set is
    // empty, and the system refuses it.
    for (const int cpu : cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    return !cpus.empty() && ::sched_setaffinity(0, sizeof set, &set) == 0;
}

bool append_to_file(const std::string& path, const std::string& bytes) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (file < 0) return false;
    const ssize_t n = ::write(file, bytes.data(), bytes.size());  // O_APPEND: one piece
    ::close(file);
    // A short write counts as a failure: writing the rest in a second call could put it after
    // another process's line.
    return n == static_cast<ssize_t>(bytes.size());
}

void set_environment_variable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment_variable(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, as a later setenv() or unsetenv() can invalidate the pointer. A variable set to
    // nothing gives an empty string, not nullopt.
    return std::string(value);
}

void binary_standard_output() {}

bool running_under_wine() { return false; }

std::vector<std::string> open_descriptors() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return names;
    // Reading the folder takes a descriptor of its own, which is left out of the answer.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(own)) continue;
        names.push_back(name);
    }
    ::closedir(dir);
    // Ordered by number: as text, "10" would come before "9".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
    });
    return names;
}

bool raise_open_file_limit_to(std::int64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t want = static_cast<rlim_t>(wanted);
    // Never lowers the limit. With a soft limit of 1024 and a hard one of 4096, wanting 512
    // changes nothing and gives true, 2048 becomes the new soft limit, and 8192 gives false.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool DescriptorShortage::supported() { return true; }

bool DescriptorShortage::start(int limit, int keep_free) {
    // Ends an earlier shortage first; otherwise the lowered limit would be saved as the one to
    // restore.
    release();
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
    saved_limit_ = static_cast<std::int64_t>(saved.rlim_cur);
    // Copies descriptor 0 until the limit refuses more, with /dev/null as the way on when 0 is
    // closed. Both calls take the lowest free number, so gaps are filled too. With a limit of 64
    // and only 0 to 4 open, 59 are held; a keep_free of 3 then leaves 56 held.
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
    // -1 means that no limit is saved, so a second call, such as the destructor's after an
    // explicit release(), changes nothing.
    if (saved_limit_ >= 0) {
        rlimit limit{};
        // The limits are read again so that only the soft one is changed and the hard one stays as
        // it is now.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = static_cast<rlim_t>(saved_limit_);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        saved_limit_ = -1;
    }
}

namespace {

std::string proc_file(platform::ProcessId id, const std::string& name) {
    return "/proc/" + std::to_string(id) + "/" + name;
}

// The children of every thread of the process (each thread's own are listed under it).
std::vector<platform::ProcessId> children_of(platform::ProcessId id) {
    std::vector<platform::ProcessId> ids;
    // With an error code the walk ends instead of throwing when the process is gone or ends
    // meanwhile; the list is then empty or partial.
    std::error_code error;
    for (std::filesystem::directory_iterator task(proc_file(id, "task"), error);
         !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
        std::ifstream in(task->path() / "children");
        for (platform::ProcessId child; in >> child;) ids.push_back(child);
    }
    return ids;
}

}  // namespace

double process_cpu_seconds(platform::ProcessId id) {
    std::ifstream in(proc_file(id, "stat"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces: the fields are counted after it.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 > text.size()) return 0;
    // Skips the parenthesis and the space after it. In "7 (a) b) S 1" the last parenthesis is the
    // one before S, so f[0] is "S" whatever the command is called.
    std::istringstream fields(text.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // From the state on: utime is the 12th field (index 11), then stime, cutime, cstime.
    if (f.size() < 15) return 0;
    const double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
    // The fields are in clock ticks: at 100 a second, 150 + 50 + 0 + 0 ticks make 2 seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double process_resident_bytes(platform::ProcessId id) {
    std::ifstream in(proc_file(id, "statm"));
    // The file counts pages, total size first: 300 resident pages of 4096 bytes give 1228800. If
    // it cannot be read, resident stays 0.
    double size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double process_tree_proportional_bytes(platform::ProcessId id) {
    double total = 0;
    std::vector<platform::ProcessId> ids{id};
    for (platform::ProcessId child : children_of(id)) ids.push_back(child);
    for (platform::ProcessId each : ids) {
        std::ifstream in(proc_file(each, "smaps_rollup"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string key, unit;
            double kib = 0;
            // Lines without a number in second place fail to parse and are passed over; "Pss: 1500
            // kB" adds 1536000 bytes. Each process is charged only its share of a shared page, so
            // summing over parent and children does not count that page several times.
            if (fields >> key >> kib >> unit && key == "Pss:") total += kib * 1024;
        }
    }
    return total;
}

std::size_t process_thread_count(platform::ProcessId id) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(proc_file(id, "task"), error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return count;
}

// Gives 0 when the folder cannot be read. Asked about the calling process, it would also count the
// descriptor that this walk holds.
std::size_t process_descriptor_count(platform::ProcessId id) {
    std::size_t count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(proc_file(id, "fd"), error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        ++count;
    return count;
}

std::string process_descriptor_limit(platform::ProcessId id) {
    std::ifstream in(proc_file(id, "limits"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        // "Max open files" is 14 characters long; the first word after it is the soft limit, kept
        // as text because it can be "unlimited".
        std::istringstream fields(line.substr(14));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "?";
}

// An ignored signal stays ignored across exec, so programs started later inherit this unless it is
// reset for them.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

std::size_t process_child_count(platform::ProcessId id) { return children_of(id).size(); }

}  // namespace testsupport
