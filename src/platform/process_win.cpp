// Windows side of the platform layer.
//
// Child processes are started with CreateProcessW and CREATE_NO_WINDOW (a GUI program that runs
// a console tool would otherwise flash a console window). The command line is built by the
// quoting rules that CommandLineToArgvW and the C runtime undo, so every argument reaches the
// child as it is; no cmd.exe sees it. Standard input is NUL, standard output is NUL or the write
// end of a pipe, standard error is NUL or that same pipe. The child inherits exactly those handles:
// they are named in a PROC_THREAD_ATTRIBUTE_HANDLE_LIST, and our own end of the pipe is never
// inheritable.
//
// Waiting ends when the child itself ends, not when the pipe reaches end-of-file: a grandchild
// that keeps the pipe open (adb's server, which the client starts) cannot hold the caller past
// the child's end or past the time-out. The pipe is read only as far as it holds data, so no read
// ever blocks.

#include "platform/win32_common.h"

// After windows.h, which they build on.
#include <winsock2.h>
#include <fcntl.h>
#include <io.h>
// After windows.h: K32GetProcessMemoryInfo from kernel32 (Windows 7 and later); the thread
// snapshot.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/output_sink.h"
#include "platform/process.h"

namespace platform {
namespace {

using win32::Handle;
using win32::narrow;
using win32::usable;
using win32::widen;

// How long to wait for the child before looking at the pipe again.
constexpr DWORD kPollIntervalMs = 10;
// Size asked for the pipe's buffer: the child seldom waits for us.
constexpr DWORD kPipeBufferSize = 64 * 1024;
// How long a terminated child gets to be gone.
constexpr DWORD kTerminateWaitMs = 5000;

// Appends one argument so that CommandLineToArgvW gives it back unchanged: quoted when it is
// empty or holds white space or a quote; inside quotes, backslashes are doubled before a quote
// and before the closing quote, and a quote is escaped.
void append_argument(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line.push_back(L'"');
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line.push_back(L'"');
        } else {
            line.append(backslashes, L'\\');
            line.push_back(*it);
        }
    }
    line.push_back(L'"');
}

// The program name is read by other rules (up to the closing quote, no escapes); a file name
// cannot hold a quote, so quoting it whole is enough.
std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line;
    line.push_back(L'"');
    line += widen(program);
    line.push_back(L'"');
    for (const auto& a : args) {
        line.push_back(L' ');
        append_argument(line, widen(a));
    }
    return line;
}

using Sink = OutputSink;

// Reads what the pipe holds now, without blocking. Returns false once the pipe has ended (every
// writer closed it) or failed.
bool read_available(HANDLE pipe, Sink& sink) {
    char buffer[16384];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) return true;
        DWORD got = 0;
        const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer));
        if (!ReadFile(pipe, buffer, want, &got, nullptr)) return false;
        if (got == 0) return true;
        sink.add(buffer, got);
    }
}

class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        if (size == 0) return;
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
    }
    ~AttributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          Output output, std::chrono::milliseconds timeout,
                          const LineHandler& forward_line) {
    ProcessResult result;
    const long long bound = std::max<long long>(0, static_cast<long long>(timeout.count()));
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(bound);

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = static_cast<DWORD>(sizeof inheritable);
    inheritable.bInheritHandle = TRUE;

    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul.valid()) return result;

    Handle read_end, write_end;
    if (output != Output::Discard) {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, nullptr, kPipeBufferSize)) return result;
        read_end.reset(r);
        write_end.reset(w);
        // Only the child's end may be inherited, and only by the child named in the list below.
        if (!SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return result;
    }
    const HANDLE child_out = write_end.valid() ? write_end.get() : nul.get();

    HANDLE inherited[2];
    DWORD inherited_count = 0;
    inherited[inherited_count++] = nul.get();
    if (child_out != nul.get()) inherited[inherited_count++] = child_out;

    AttributeList attributes(1);
    if (attributes.get() == nullptr) return result;
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, inherited_count * sizeof(HANDLE), nullptr, nullptr))
        return result;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = static_cast<DWORD>(sizeof startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nul.get();
    startup.StartupInfo.hStdOutput = child_out;
    startup.StartupInfo.hStdError = output == Output::ForwardAll ? child_out : nul.get();
    startup.lpAttributeList = attributes.get();

    std::wstring line = command_line(program, args);
    PROCESS_INFORMATION info{};
    const BOOL created = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &info);
    // The child holds its own copies; ours would keep the pipe from ending.
    write_end.reset();
    nul.reset();
    if (!created) return result;
    result.started = true;
    Handle process(info.hProcess);
    CloseHandle(info.hThread);

    Sink sink(output, forward_line);
    bool ended = false;
    for (;;) {
        if (read_end.valid() && !read_available(read_end.get(), sink)) read_end.reset();
        if (ended) break;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), kTerminateWaitMs);
            if (read_end.valid()) read_available(read_end.get(), sink);
            result.timed_out = true;
            break;
        }
        ULONGLONG wait = deadline - now;
        if (read_end.valid()) wait = std::min<ULONGLONG>(wait, kPollIntervalMs);
        wait = std::min<ULONGLONG>(wait, 0x7fffffffULL);
        const DWORD w = WaitForSingleObject(process.get(), static_cast<DWORD>(wait));
        if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) ended = true;  // one last read, then done
    }

    sink.finish();
    DWORD code = 0;
    if (!result.timed_out && GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE)
        result.exit_code = static_cast<int>(code);
    result.output = sink.take();
    return result;
}

// --- Child processes that run beside their parent ----------------------------------------

namespace {

HANDLE handle_of(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }
std::intptr_t value_of(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

void close_handle(std::intptr_t& h) {
    if (h != -1) CloseHandle(handle_of(h));
    h = -1;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `changes` applied, as a block for CreateProcessW.
std::wstring child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::wstring block;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* e = strings; *e != L'\0'; e += wcslen(e) + 1) {
            const std::wstring entry(e);
            // Entries such as "=C:=C:\dir" start with '='; their name is what follows up to the
            // next one.
            const std::wstring name = entry.substr(0, entry.find(L'=', 1));
            bool changed = false;
            for (const auto& change : changes)
                changed = changed || same_name(widen(change.first), name);
            if (changed) continue;
            block += entry;
            block.push_back(L'\0');
        }
        FreeEnvironmentStringsW(strings);
    }
    for (const auto& [name, value] : changes) {
        if (!value) continue;
        block += widen(name) + L"=" + widen(*value);
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// An inheritable copy of one of this process's standard handles; none when there is none.
HANDLE inheritable_copy(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (!usable(h)) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

void ChildProcess::release() {
    if (started() && !exit_code_) {
        kill();
        wait(std::chrono::hours(1));
    }
    close_handle(stdin_);
    close_handle(stdout_);
    close_handle(process_);
    id_ = -1;
}

bool ChildProcess::started() const { return process_ != -1; }

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
    release();
    exit_code_.reset();
    output_ended_ = false;
    buffer_.clear();

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = static_cast<DWORD>(sizeof inheritable);
    inheritable.bInheritHandle = TRUE;

    Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul.valid()) return false;

    Handle in_read, in_write, out_read, out_write, own_out, own_err;
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (options.stdin_pipe) {
        if (!CreatePipe(&r, &w, nullptr, kPipeBufferSize)) return false;
        in_read.reset(r);
        in_write.reset(w);
        if (!SetHandleInformation(in_read.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return false;
    }
    HANDLE child_out = nul.get();
    switch (options.stdout_to) {
        case ChildOptions::Stdout::Pipe:
            if (!CreatePipe(&r, &w, nullptr, kPipeBufferSize)) return false;
            out_read.reset(r);
            out_write.reset(w);
            if (!SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return false;
            child_out = out_write.get();
            break;
        case ChildOptions::Stdout::File:
            out_write.reset(CreateFileW(widen(options.output_file).c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!out_write.valid()) return false;
            child_out = out_write.get();
            break;
        case ChildOptions::Stdout::Inherit:
            own_out.reset(inheritable_copy(STD_OUTPUT_HANDLE));
            if (own_out.valid()) child_out = own_out.get();
            break;
        case ChildOptions::Stdout::Discard:
            break;
    }
    HANDLE child_err = nul.get();
    if (options.stderr_to == ChildOptions::Stderr::LikeStdout) child_err = child_out;
    if (options.stderr_to == ChildOptions::Stderr::Inherit) {
        own_err.reset(inheritable_copy(STD_ERROR_HANDLE));
        if (own_err.valid()) child_err = own_err.get();
    }
    const HANDLE child_in = in_read.valid() ? in_read.get() : nul.get();

    HANDLE inherited[4];
    DWORD count = 0;
    for (HANDLE h : {child_in, child_out, child_err}) {
        if (std::find(inherited, inherited + count, h) == inherited + count) inherited[count++] = h;
    }
    AttributeList attributes(1);
    if (attributes.get() == nullptr) return false;
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, count * sizeof(HANDLE), nullptr, nullptr))
        return false;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = static_cast<DWORD>(sizeof startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in;
    startup.StartupInfo.hStdOutput = child_out;
    startup.StartupInfo.hStdError = child_err;
    startup.lpAttributeList = attributes.get();

    std::wstring line = command_line(program, args);
    std::wstring environment = child_environment(options.environment);
    PROCESS_INFORMATION info{};
    const BOOL created =
        CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                       &environment[0], nullptr, &startup.StartupInfo, &info);
    if (!created) return false;
    CloseHandle(info.hThread);
    process_ = value_of(info.hProcess);
    id_ = static_cast<ProcessId>(info.dwProcessId);
    if (out_read.valid()) {
        stdout_ = value_of(out_read.get());
        out_read.release();
    }
    if (in_write.valid()) {
        stdin_ = value_of(in_write.get());
        in_write.release();
    }
    return true;
}

bool ChildProcess::fill(std::chrono::milliseconds timeout) {
    if (stdout_ == -1 || output_ended_) return false;
    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(0, timeout.count()));
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle_of(stdout_), nullptr, 0, nullptr, &available, nullptr)) {
            output_ended_ = true;  // every writer has closed it
            return true;
        }
        if (available > 0) {
            char chunk[4096];
            DWORD got = 0;
            const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(sizeof chunk));
            if (!ReadFile(handle_of(stdout_), chunk, want, &got, nullptr)) {
                output_ended_ = true;
                return true;
            }
            buffer_.append(chunk, got);
            return true;
        }
        if (GetTickCount64() >= deadline) return false;
        Sleep(2);
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(std::max<long long>(0, timeout.count()));
    for (;;) {
        const auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (output_ended_ || stdout_ == -1) {
            if (buffer_.empty()) return std::nullopt;
            return std::exchange(buffer_, std::string());
        }
        const ULONGLONG now = GetTickCount64();
        const ULONGLONG left = now >= deadline ? 0 : deadline - now;
        if (!fill(std::chrono::milliseconds(left)) && left == 0) return std::nullopt;
    }
}

std::string ChildProcess::read_available() {
    while (fill(std::chrono::milliseconds(0)) && !output_ended_) {
    }
    return std::exchange(buffer_, std::string());
}

bool ChildProcess::write_stdin(const std::string& bytes) {
    std::size_t done = 0;
    while (stdin_ != -1 && done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(handle_of(stdin_), bytes.data() + done, want, &wrote, nullptr)) return false;
        done += wrote;
    }
    return stdin_ != -1;
}

void ChildProcess::close_stdin() { close_handle(stdin_); }

void ChildProcess::detach() {
    exit_code_ = -1;  // nothing left to end or wait for
    release();
    exit_code_.reset();
}

ProcessId current_process_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

void ChildProcess::kill() {
    if (started() && !exit_code_) TerminateProcess(handle_of(process_), 1);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_code_ || !started()) return exit_code_;
    const long long bound =
        std::min<long long>(std::max<long long>(0, timeout.count()), 0x7ffffffe);
    if (WaitForSingleObject(handle_of(process_), static_cast<DWORD>(bound)) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    exit_code_ = GetExitCodeProcess(handle_of(process_), &code) ? static_cast<int>(code) : -1;
    return exit_code_;
}

bool process_exists(ProcessId id) {
    Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
    return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool kill_process(ProcessId id) {
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
    return process.valid() && TerminateProcess(process.get(), 1);
}

bool append_to_file(const std::string& path, const std::string& bytes) {
    // FILE_APPEND_DATA alone is not enough: Wine finds the end of the file and writes there in two
    // steps, so two processes appending at once can write at the same end and one line is lost.
    // An exclusive lock on the whole file around "go to the end, write" keeps every append whole
    // wherever the program runs; LockFileEx waits for the other process's append to finish.
    Handle file(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    OVERLAPPED whole{};
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return false;
    DWORD wrote = 0;
    const bool ok =
        SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END) &&
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr) &&
        wrote == bytes.size();
    UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
    return ok;
}

void set_environment_variable(const std::string& name, const std::string& value) {
    // Both copies: the C runtime's (getenv) and the process's (children, GetEnvironmentVariable).
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
    SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unset_environment_variable(const std::string& name) {
    _wputenv_s(widen(name).c_str(), L"");
    SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide_name = widen(name);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), &value[0], size);
    value.resize(n);
    return narrow(value);
}

void binary_standard_output() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<std::string> open_descriptors() { return {}; }

bool raise_open_file_limit_to(std::int64_t) { return true; }

bool DescriptorShortage::supported() { return false; }

bool DescriptorShortage::start(int, int) { return false; }

void DescriptorShortage::release() {}

}  // namespace platform
