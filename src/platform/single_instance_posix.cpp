// Linux side of single_instance.h: the holder listens on "<name>.sock", a Unix domain socket in
// the user's private runtime folder. A socket file that a crashed holder left behind refuses
// connections; the next claim removes it and binds afresh. The steps from "does anyone listen?"
// to "listening" are taken under an exclusive flock(2) of "<name>.lock" beside it, so two
// processes that claim at once cannot both remove and bind (the kernel drops the lock of a
// process that dies, so a crash there blocks nothing either). A knock is one byte 'k' that the
// holder answers with 'a' once its handler has run.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/single_instance.h"

namespace platform {

namespace {

using namespace std::chrono_literals;

// How long a claim waits for another claim of the same name to finish its few steps.
constexpr auto kLockWait = 5s;
// How long the holder waits for a knocker's byte.
constexpr int kKnockReadMs = 1000;

// A folder of this user alone: a real folder (no link), owned by this user, closed to others.
bool private_folder(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// `path` made when missing (mode 0700), then checked.
std::string made_private_folder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
    return private_folder(path) ? path : std::string();
}

// A runtime folder from the environment that only this user may change.
bool usable_runtime_dir(const char* dir) {
    if (dir == nullptr || dir[0] != '/') return false;
    struct stat st;
    return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// An exclusive flock(2) on the claim's lock file while the object lives.
class ClaimLock {
public:
    explicit ClaimLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_.get() < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + kLockWait;
        for (;;) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
                locked_ = true;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(5ms);
        }
    }
    bool locked() const { return locked_; }

private:
    Fd fd_;  // closing it drops the lock
    bool locked_ = false;
};

enum class Dial { Connected, Busy, Nobody, Failed };

// A connection to whoever listens at `address`, without waiting: Busy when a listener is there
// but its queue is full, Nobody when the file is missing or refuses (nobody listens on it).
Dial dial(const sockaddr_un& address, Fd& into) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return Dial::Failed;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        into.reset(fd.release());
        return Dial::Connected;
    }
    if (errno == EAGAIN) return Dial::Busy;
    if (errno == ECONNREFUSED || errno == ENOENT) return Dial::Nobody;
    return Dial::Failed;
}

// Sends the knock on a connected socket and waits for the holder's answer.
SingleInstance::Claim knock(int fd, std::chrono::milliseconds timeout) {
    const char k = 'k';
    if (::send(fd, &k, 1, MSG_NOSIGNAL) != 1) return SingleInstance::Claim::Unanswered;
    if (!wait_fd(fd, POLLIN, static_cast<int>(timeout.count())))
        return SingleInstance::Claim::Unanswered;
    char answer = 0;
    return ::recv(fd, &answer, 1, 0) == 1 && answer == 'a' ? SingleInstance::Claim::Knocked
                                                           : SingleInstance::Claim::Unanswered;
}

}  // namespace

struct SingleInstance::State {
    bool claimed = false;
    int listener = -1;
    std::string socket_path;
    std::string lock_path;
    ino_t socket_inode = 0;
    std::atomic<bool> stopping{false};
    KnockHandler on_knock;
    std::thread thread;

    // The holder's thread: one knock at a time, each answered after the handler has run.
    void serve() {
        for (;;) {
            Fd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (stopping.load()) return;
            if (peer.get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
                    errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(50ms);
                    continue;
                }
                return;  // shut down
            }
            ucred peer_user{};
            socklen_t size = sizeof peer_user;
            if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &peer_user, &size) != 0 ||
                peer_user.uid != ::geteuid())
                continue;
            char byte = 0;
            if (!wait_fd(peer.get(), POLLIN, kKnockReadMs) || ::recv(peer.get(), &byte, 1, 0) != 1 ||
                byte != 'k')
                continue;
            if (on_knock) on_knock();
            const char a = 'a';
            (void)::send(peer.get(), &a, 1, MSG_NOSIGNAL);
        }
    }
};

SingleInstance::SingleInstance() : state_(std::make_unique<State>()) {}

SingleInstance::~SingleInstance() {
    State& s = *state_;
    if (s.listener < 0) return;
    s.stopping.store(true);
    ::shutdown(s.listener, SHUT_RDWR);  // wakes accept()
    if (s.thread.joinable()) s.thread.join();
    {
        // Removes the socket file only while it is still this one: a claim made since the
        // shutdown may have put its own there.
        ClaimLock lock(s.lock_path);
        struct stat st;
        if (lock.locked() && ::lstat(s.socket_path.c_str(), &st) == 0 && st.st_ino == s.socket_inode)
            ::unlink(s.socket_path.c_str());
    }
    ::close(s.listener);
}

SingleInstance::Claim SingleInstance::claim(const std::string& name, KnockHandler on_knock,
                                            std::chrono::milliseconds knock_timeout) {
    State& s = *state_;
    if (s.claimed) return Claim::Failed;
    s.claimed = true;
    const std::string folder = single_instance_folder();
    if (folder.empty()) return Claim::Failed;
    s.socket_path = folder + "/" + name + ".sock";
    s.lock_path = folder + "/" + name + ".lock";
    sockaddr_un address;
    if (!fill_address(s.socket_path, address)) return Claim::Failed;

    Fd connection;
    {
        ClaimLock lock(s.lock_path);
        if (!lock.locked()) return Claim::Failed;
        switch (dial(address, connection)) {
        case Dial::Connected:
            break;  // knocked below, once the lock is free for others
        case Dial::Busy:
            return Claim::Unanswered;
        case Dial::Failed:
            return Claim::Failed;
        case Dial::Nobody: {
            if (::unlink(s.socket_path.c_str()) != 0 && errno != ENOENT) return Claim::Failed;
            Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (listener.get() < 0) return Claim::Failed;
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address),
                       sizeof address) != 0 ||
                ::listen(listener.get(), 16) != 0)
                return Claim::Failed;
            struct stat st;
            if (::lstat(s.socket_path.c_str(), &st) == 0) s.socket_inode = st.st_ino;
            s.on_knock = std::move(on_knock);
            s.listener = listener.release();
            s.thread = std::thread([&s] { s.serve(); });
            return Claim::Held;
        }
        }
    }
    return knock(connection.get(), knock_timeout);
}

std::string single_instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (usable_runtime_dir(runtime)) {
        const std::string folder = made_private_folder(std::string(runtime) + "/morventa");
        if (!folder.empty()) return folder;
    }
    return made_private_folder("/tmp/morventa-" + std::to_string(::geteuid()));
}

namespace detail {

std::string comparable_path(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return path;
    return absolute.lexically_normal().string();
}

}  // namespace detail

}  // namespace platform
