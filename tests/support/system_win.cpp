// Windows side of system.h.
#include "support/system.h"

#include "platform/win32_common.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

using platform::win32::Handle;
using platform::win32::narrow;
using platform::win32::widen;

platform::ProcessId current_process_id() {
    return static_cast<platform::ProcessId>(GetCurrentProcessId());
}

bool process_exists(platform::ProcessId id) {
    Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
    return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool kill_process(platform::ProcessId id) {
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id)));
    return process.valid() && TerminateProcess(process.get(), 1);
}

bool send_console_signal(platform::ProcessId, ConsoleSignal) { return false; }

bool pause_process(platform::ProcessId) { return false; }

bool resume_process(platform::ProcessId) { return false; }

bool confine_to_cpus(const std::vector<int>&) { return false; }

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

double process_cpu_seconds(platform::ProcessId) { return 0; }
double process_resident_bytes(platform::ProcessId) { return 0; }
double process_tree_proportional_bytes(platform::ProcessId) { return 0; }
std::size_t process_thread_count(platform::ProcessId) { return 0; }
std::size_t process_descriptor_count(platform::ProcessId) { return 0; }
std::string process_descriptor_limit(platform::ProcessId) { return "?"; }
std::size_t process_child_count(platform::ProcessId) { return 0; }
void ignore_broken_pipe() {}

}  // namespace testsupport
