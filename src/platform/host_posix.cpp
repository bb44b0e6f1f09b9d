// Linux side of host.h.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host.h"

namespace platform {

std::string executable_path() {
    std::string path(256, '\0');
    for (;;) {
        // readlink cuts a long path without reporting an error, so a result that fills the buffer
        // may be incomplete: 256 bytes in a buffer of 256 lead to another try with 512. Only a
        // shorter result is known to be whole, and it sets the length because readlink adds no
        // terminator.
        const ssize_t n = ::readlink("/proc/self/exe", &path[0], path.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < path.size()) {
            path.resize(static_cast<std::size_t>(n));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string executable_dir() {
    const std::string path = executable_path();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    // A program directly under the root has its slash at 0; its folder is "/", as an empty result
    // means that the path is unknown.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string executable_file_name() {
    const std::string path = executable_path();
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_executable_file(const std::string& path) {
    struct stat st;
    // The file type is tested too because a folder can also carry the execute permission. stat
    // follows symbolic links, so a link to a regular file counts.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string user_state_folder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative value is passed over as if it were unset, and HOME decides.
    if (state != nullptr && state[0] == '/') return state;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return {};
    return std::string(home) + "/.local/state";
}

std::string program_state_file(const std::string& name) {
    const std::string state = user_state_folder();
    return state.empty() ? std::string() : state + "/morventa/" + name;
}

void attach_parent_console() {}

void use_utf8_console() {}

std::optional<std::string> read_standard_input() {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // A pipe or terminal may deliver less than a full buffer before its end, so only a result
        // of 0 ends the input. A read interrupted by a signal is tried again.
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

bool replace_file(const std::string& from, const std::string& to) {
    // rename(2) does not work across file systems, so `from` has to be on the same one as `to`.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool write_file_to_disk(const std::string& path, const std::string& bytes) {
    int fd = -1;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of what it is given: if 10 of 25 bytes go out, the next round
    // offers the remaining 15. Empty `bytes` skip the loop and leave an empty file, which is still
    // synced.
    for (std::size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            ok = false;
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed; its
    // own error also makes the result false.
    return ::close(fd) == 0 && ok;
}

void exit_now(int code) {
    // _exit leaves stdio buffers unwritten, so both streams are flushed before it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // The kernel refuses a soft limit above its own ceiling (fs.nr_open, 1048576 by default).
    const rlim_t ceiling = 1 << 20;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? ceiling : limit.rlim_max;
    // The limit is only ever raised: soft 1024 with hard 4096 becomes 4096, while a soft limit
    // already at the hard one is left alone.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
