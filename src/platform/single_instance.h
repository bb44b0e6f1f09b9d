// One running instance per name and user: the first process to claim a name holds it until it
// ends (a crash included: nothing it leaves behind blocks the next claim); a later process that
// claims the same name learns that another holds it and knocks on the holder's door, and the
// holder is told. One file per system: single_instance_posix.cpp (a Unix domain socket in the
// user's runtime folder, guarded by a lock file while it is claimed) and single_instance_win.cpp
// (a per-user named pipe, whose first instance only one process can make).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// The name under which a program holds its place: `role` (letters, digits, '-'), then a hash of
// `path` (UTF-8), the file whose user the instance is (the token file), so that the same program
// run for another file is another instance. Windows: the path's case and its separators do not
// matter, as they do not to the file system.
std::string single_instance_name(std::string_view role, const std::string& path);

// How long a knock waits for the holder to take it.
constexpr std::chrono::milliseconds kKnockTimeout{std::chrono::seconds(2)};

class SingleInstance {
public:
    enum class Claim {
        Held,        // this process holds the name now; knocks reach its handler
        Knocked,     // another process holds it and has taken this one's knock
        Unanswered,  // another process holds it but did not take the knock in time
        Failed,      // neither could be told (no private folder for the socket, ...)
    };
    // Called on a thread of this object each time another process knocks, before that process
    // is told its knock arrived. Keep it short: hand the work to another thread.
    using KnockHandler = std::function<void()>;

    SingleInstance();
    // Gives the name up (the knocks stop; Linux: the socket goes).
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims `name` (single_instance_name()) once per object. When another process holds it,
    // knocks (Windows: first lets the holder take the foreground, so that it may raise its
    // window) and waits at most `knock_timeout` for the holder to take the knock.
    Claim claim(const std::string& name, KnockHandler on_knock,
                std::chrono::milliseconds knock_timeout = kKnockTimeout);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Linux: the folder that holds the sockets: "morventa" under $XDG_RUNTIME_DIR, or else
// /tmp/morventa-<uid>; either is made when missing, and is used only when it is a real folder
// (not a link) of this user that nobody else may enter. Empty when neither is. Windows: empty
// (named pipes need no folder).
std::string single_instance_folder();

namespace detail {
// `path` as the system compares file names (Windows: full, lower case, backslashes; Linux: made
// absolute, with "." and ".." resolved). One per system; single_instance_name() hashes it.
std::string comparable_path(const std::string& path);
}  // namespace detail

}  // namespace platform
