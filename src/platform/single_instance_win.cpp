// Windows side of single_instance.h: the holder owns the named pipe
// "\\.\pipe\<name>-<user's SID>", made with FILE_FLAG_FIRST_PIPE_INSTANCE and one instance at
// most, so no other process can make it while the holder lives; the system removes it with the
// holder's last handle, a crash included. Only this user may open it. A knock is one byte 'k' that
// the holder answers with 'a' once its handler has run; the knocker first lets the holder take
// the foreground (AllowSetForegroundWindow), which Windows otherwise refuses to a program in the
// background.
#include "platform/single_instance.h"
#include "platform/win32_common.h"
// After windows.h, which they build on.
#include <sddl.h>

#include <atomic>
#include <thread>
#include <vector>

namespace platform {

namespace {

using win32::Handle;
using win32::narrow;
using win32::widen;

// How long the holder waits for a knocker's byte, and for it to read the answer and go.
constexpr DWORD kKnockReadMs = 1000;

// The user's SID as text ("S-1-5-21-..."), or the user's name when the SID cannot be had.
std::wstring user_key() {
    HANDLE raw = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        Handle token(raw);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        LPWSTR text = nullptr;
        if (size > 0 &&
            GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            std::wstring key(text);
            LocalFree(text);
            return key;
        }
    }
    wchar_t name[257];
    DWORD length = 257;
    return GetUserNameW(name, &length) ? std::wstring(name) : std::wstring(L"user");
}

// Waits for an overlapped operation on `h` started with `ov`, or for `stop` (may be null), at most
// `timeout_ms`; false (the operation cancelled) when it did not complete.
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD timeout_ms,
            DWORD* transferred = nullptr) {
    DWORD n = 0;
    if (!started) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) return true;
        if (error != ERROR_IO_PENDING) return false;
        HANDLE events[2] = {ov.hEvent, stop};
        const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeout_ms);
        if (waited != WAIT_OBJECT_0) {
            CancelIo(h);
            GetOverlappedResult(h, &ov, &n, TRUE);
            return false;
        }
    }
    if (!GetOverlappedResult(h, &ov, &n, TRUE)) return false;
    if (transferred != nullptr) *transferred = n;
    return true;
}

bool read_byte(HANDLE h, HANDLE event, HANDLE stop, DWORD timeout_ms, char& byte) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD n = 0;
    return finish(h, ov, ReadFile(h, &byte, 1, nullptr, &ov), stop, timeout_ms, &n) && n == 1;
}

bool write_byte(HANDLE h, HANDLE event, HANDLE stop, DWORD timeout_ms, char byte) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD n = 0;
    return finish(h, ov, WriteFile(h, &byte, 1, nullptr, &ov), stop, timeout_ms, &n) && n == 1;
}

}  // namespace

struct SingleInstance::State {
    bool claimed = false;
    Handle pipe;
    Handle stop{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle io{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    KnockHandler on_knock;
    std::thread thread;

    // The holder's thread: one knock at a time, each answered after the handler has run. The one
    // instance of the pipe is kept all along (disconnected, then connected again), so the name
    // never lapses.
    void serve() {
        for (;;) {
            if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
            OVERLAPPED ov{};
            ov.hEvent = io.get();
            ResetEvent(io.get());
            const BOOL started = ConnectNamedPipe(pipe.get(), &ov);
            if (!finish(pipe.get(), ov, started, stop.get(), INFINITE)) {
                if (WaitForSingleObject(stop.get(), 0) == WAIT_OBJECT_0) return;
                DisconnectNamedPipe(pipe.get());
                Sleep(50);
                continue;
            }
            char byte = 0;
            if (read_byte(pipe.get(), io.get(), stop.get(), kKnockReadMs, byte) && byte == 'k') {
                if (on_knock) on_knock();
                if (write_byte(pipe.get(), io.get(), stop.get(), kKnockReadMs, 'a')) {
                    // Disconnecting throws away what the knocker has not read yet: wait until it
                    // has read the answer and closed its end.
                    char rest = 0;
                    (void)read_byte(pipe.get(), io.get(), stop.get(), kKnockReadMs, rest);
                }
            }
            DisconnectNamedPipe(pipe.get());
        }
    }
};

SingleInstance::SingleInstance() : state_(std::make_unique<State>()) {}

SingleInstance::~SingleInstance() {
    State& s = *state_;
    if (!s.thread.joinable()) return;
    SetEvent(s.stop.get());
    s.thread.join();
}

SingleInstance::Claim SingleInstance::claim(const std::string& name, KnockHandler on_knock,
                                            std::chrono::milliseconds knock_timeout) {
    State& s = *state_;
    if (s.claimed) return Claim::Failed;
    s.claimed = true;
    if (!s.stop.valid() || !s.io.valid()) return Claim::Failed;
    const std::wstring user = user_key();
    const std::wstring pipe_name = L"\\\\.\\pipe\\" + widen(name) + L"-" + user;

    // Only this user (and the system) may open it.
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring sddl = L"D:P(A;;GA;;;" + user + L")(A;;GA;;;SY)";
    if (user.rfind(L"S-", 0) == 0 &&
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr))
        attributes.lpSecurityDescriptor = descriptor;

    const auto deadline = std::chrono::steady_clock::now() + knock_timeout;
    const auto left_ms = [&deadline]() -> DWORD {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    };
    Claim outcome = Claim::Unanswered;
    for (;;) {
        Handle pipe(CreateNamedPipeW(
            pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
            attributes.lpSecurityDescriptor != nullptr ? &attributes : nullptr));
        if (pipe.valid()) {
            s.pipe.reset(pipe.release());
            s.on_knock = std::move(on_knock);
            s.thread = std::thread([&s] { s.serve(); });
            outcome = Claim::Held;
            break;
        }
        const DWORD refused = GetLastError();
        if (refused != ERROR_ACCESS_DENIED && refused != ERROR_PIPE_BUSY) {
            outcome = Claim::Failed;
            break;
        }
        // Another process holds it: knock.
        Handle door(CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (!door.valid()) {
            const DWORD error = GetLastError();
            if (left_ms() == 0) break;
            if (error == ERROR_PIPE_BUSY) {
                WaitNamedPipeW(pipe_name.c_str(), left_ms());  // another knock is being taken
            } else if (error != ERROR_FILE_NOT_FOUND) {     // not found: the holder has just ended
                outcome = Claim::Failed;
                break;
            }
            continue;
        }
        ULONG holder = 0;
        if (!GetNamedPipeServerProcessId(door.get(), &holder) || !AllowSetForegroundWindow(holder))
            AllowSetForegroundWindow(ASFW_ANY);
        char answer = 0;
        if (write_byte(door.get(), s.io.get(), nullptr, left_ms(), 'k') &&
            read_byte(door.get(), s.io.get(), nullptr, left_ms(), answer) && answer == 'a')
            outcome = Claim::Knocked;
        break;
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    return outcome;
}

std::string single_instance_folder() { return std::string(); }

namespace detail {

std::string comparable_path(const std::string& path) {
    const std::wstring wide = widen(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        if (n == 0) {
            full = wide;
            break;
        }
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    for (wchar_t& c : full)
        if (c == L'/') c = L'\\';
    if (!full.empty()) CharLowerBuffW(&full[0], static_cast<DWORD>(full.size()));
    return narrow(full);
}

}  // namespace detail

}  // namespace platform
