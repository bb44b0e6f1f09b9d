// Windows side of process.h: SpawnedProcess.
//
// A child is started with CreateProcessW and CREATE_NO_WINDOW (a GUI program that runs a console
// tool would otherwise flash a console window). The command line is built by the quoting rules
// that CommandLineToArgvW and the C runtime undo, so every argument reaches the child as it is;
// no cmd.exe sees it. Standard input is NUL or a pipe; standard output is NUL, a pipe, a file or
// this process's own; standard error is NUL, with standard output or this process's own. The
// child inherits exactly those handles: they are named in a PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
// and our own ends of the pipes are never inheritable.
//
// A pipe is read only as far as it holds data, so no read ever blocks; a wait for the child's
// end waits on its process handle, whoever else holds its pipes (adb's server, which the client
// starts, keeps them open).

#include "platform/win32_common.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "platform/process.h"

namespace platform {
namespace {

using win32::Handle;
using win32::usable;
using win32::widen;

// How long to wait for the child before looking at the pipe again.
constexpr DWORD kPollIntervalMs = 10;
// Size asked for the pipe's buffer: the child seldom waits for us.
constexpr DWORD kPipeBufferSize = 64 * 1024;

// A wait of at most `timeout` as WaitForSingleObject takes it.
DWORD wait_ms(std::chrono::milliseconds timeout) {
    return static_cast<DWORD>(std::min<long long>(std::max<long long>(0, timeout.count()), 0x7ffffffe));
}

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

void SpawnedProcess::close_all() {
    close_handle(stdin_);
    close_handle(stdout_);
    close_handle(process_);
}

bool SpawnedProcess::spawn(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options) {
    if (started()) return false;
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
        case SpawnOptions::Stdout::Pipe:
            if (!CreatePipe(&r, &w, nullptr, kPipeBufferSize)) return false;
            out_read.reset(r);
            out_write.reset(w);
            if (!SetHandleInformation(out_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
                return false;
            child_out = out_write.get();
            break;
        case SpawnOptions::Stdout::File:
            out_write.reset(CreateFileW(widen(options.output_file).c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!out_write.valid()) return false;
            child_out = out_write.get();
            break;
        case SpawnOptions::Stdout::Inherit:
            own_out.reset(inheritable_copy(STD_OUTPUT_HANDLE));
            if (own_out.valid()) child_out = own_out.get();
            break;
        case SpawnOptions::Stdout::Discard:
            break;
    }
    HANDLE child_err = nul.get();
    if (options.stderr_to == SpawnOptions::Stderr::LikeStdout) child_err = child_out;
    if (options.stderr_to == SpawnOptions::Stderr::Inherit) {
        own_err.reset(inheritable_copy(STD_ERROR_HANDLE));
        if (own_err.valid()) child_err = own_err.get();
    }
    if (options.stderr_to == SpawnOptions::Stderr::File) {
        own_err.reset(CreateFileW(widen(options.error_file).c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!own_err.valid()) return false;
        child_err = own_err.get();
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
    // Without changes the child gets this process's environment as it is.
    std::wstring environment;
    DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    if (!options.environment.empty()) {
        environment = child_environment(options.environment);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    PROCESS_INFORMATION info{};
    const BOOL created =
        CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, flags,
                       environment.empty() ? nullptr : &environment[0], nullptr,
                       &startup.StartupInfo, &info);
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

bool SpawnedProcess::read_output(std::string& into) {
    if (stdout_ == -1) return false;
    char buffer[16384];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle_of(stdout_), nullptr, 0, nullptr, &available, nullptr)) {
            close_handle(stdout_);  // every writer has closed it
            return false;
        }
        if (available == 0) return true;
        DWORD got = 0;
        const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer));
        if (!ReadFile(handle_of(stdout_), buffer, want, &got, nullptr)) {
            close_handle(stdout_);
            return false;
        }
        if (got == 0) return true;
        into.append(buffer, got);
    }
}

void SpawnedProcess::wait_for_output(std::chrono::milliseconds timeout) {
    if (stdout_ == -1) return;
    const ULONGLONG deadline = GetTickCount64() + wait_ms(timeout);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle_of(stdout_), nullptr, 0, nullptr, &available, nullptr)) return;
        if (available > 0 || GetTickCount64() >= deadline) return;
        Sleep(2);
    }
}

void SpawnedProcess::wait_for_output_or_exit(std::chrono::milliseconds timeout) {
    DWORD wait = wait_ms(timeout);
    if (stdout_ != -1) {
        DWORD available = 0;
        if (!PeekNamedPipe(handle_of(stdout_), nullptr, 0, nullptr, &available, nullptr) ||
            available > 0)
            return;
        wait = std::min(wait, kPollIntervalMs);  // the pipe is looked at again after that
    }
    if (process_ != -1) WaitForSingleObject(handle_of(process_), wait);
}

bool SpawnedProcess::write_input(const std::string& bytes) {
    std::size_t done = 0;
    while (stdin_ != -1 && done < bytes.size()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(handle_of(stdin_), bytes.data() + done, want, &wrote, nullptr)) return false;
        done += wrote;
    }
    return stdin_ != -1;
}

void SpawnedProcess::close_input() { close_handle(stdin_); }

void SpawnedProcess::kill() {
    if (started() && !exit_code_) TerminateProcess(handle_of(process_), 1);
}

std::optional<int> SpawnedProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_code_ || !started()) return exit_code_;
    const DWORD w = WaitForSingleObject(handle_of(process_), wait_ms(timeout));
    if (w == WAIT_TIMEOUT) return std::nullopt;
    DWORD code = 0;
    exit_code_ = w == WAIT_OBJECT_0 && GetExitCodeProcess(handle_of(process_), &code) &&
                         code != STILL_ACTIVE
                     ? static_cast<int>(code)
                     : -1;
    return exit_code_;
}

}  // namespace platform
