// Windows side of host.h.
#include "platform/host.h"
#include "platform/win32_common.h"
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform {

using win32::narrow;
using win32::usable;
using win32::widen;

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        // A path that does not fit is cut and the full buffer size returned, so n equal to size
        // means another try with twice the room; only a smaller n is a whole path.
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], size);
        if (n == 0) return std::string();
        if (n < size) {
            path.resize(n);
            return narrow(path);
        }
        // The buffer grows from 260 by doubling and reaches 33280 characters, more than the
        // longest path Windows handles; if that is still too small, the search ends with an empty
        // result.
        if (path.size() >= 32768) return std::string();
        path.resize(path.size() * 2);
    }
}

std::string executable_dir() {
    const std::string path = executable_path();
    const auto sep = path.find_last_of("\\/");
    return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

std::string executable_file_name() {
    const std::string path = executable_path();
    const auto sep = path.find_last_of("\\/");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

bool is_executable_file(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    // A path that does not exist gives INVALID_FILE_ATTRIBUTES, and so false.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string user_state_folder() {
    PWSTR path = nullptr;
    std::string folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path)))
        folder = narrow(path);
    // The caller has to free this pointer whether or not the call succeeded; CoTaskMemFree accepts
    // null.
    CoTaskMemFree(path);
    return folder;
}

std::string program_state_file(const std::string& name) {
    const std::string state = user_state_folder();
    return state.empty() ? std::string() : state + "\\MORVENTA\\" + name;
}

void attach_parent_console() {
    // Redirected output (a file, a pipe) already works and must stay where it is pointed.
    const bool out_ready = usable(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool err_ready = usable(GetStdHandle(STD_ERROR_HANDLE));
    if (out_ready && err_ready) return;
    // Fails when the parent has no console, for example when started from the desktop; the streams
    // then stay as they are.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    FILE* reopened = nullptr;
    // Each stream is judged by itself: with output sent to a file and no usable error handle, only
    // stderr is opened on the console.
    if (!out_ready) (void)freopen_s(&reopened, "CONOUT$", "w", stdout);
    if (!err_ready) (void)freopen_s(&reopened, "CONOUT$", "w", stderr);
}

void use_utf8_console() { SetConsoleOutputCP(CP_UTF8); }

std::optional<std::string> read_standard_input() {
    // Binary: the token file reader sees the bytes as an editor wrote them.
    if (_setmode(_fileno(stdin), _O_BINARY) == -1) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        bytes.append(buffer, n);
        // fread returns less than a full buffer only at the end of input or on an error, and
        // ferror tells which. After an error the bytes read so far are dropped.
        if (n < sizeof buffer) return std::ferror(stdin) ? std::nullopt
                                                           : std::optional<std::string>(bytes);
    }
}

bool replace_file(const std::string& from, const std::string& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so both paths must be on the
    // same one.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool write_file_to_disk(const std::string& path, const std::string& bytes) {
    // Share mode 0 keeps others from opening the file during the write, and makes the open fail
    // while someone else has it open.
    win32::Handle file(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return false;
    for (std::size_t done = 0; done < bytes.size();) {
        // WriteFile takes a 32-bit count, so each round offers at most 1 GiB; 2.5 GiB needs at
        // least three rounds.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        // A write that reports success but moves no bytes counts as a failure, since the loop
        // would otherwise never advance.
        if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return FlushFileBuffers(file.get()) != 0;
}

void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    // TerminateProcess does not write out stdio buffers, hence the flushes before it.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::_Exit(code);
}

void raise_open_file_limit() {}  // sockets are not counted against a descriptor limit

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // When the wide command line cannot be split, or splits into a different number of arguments
    // than main() received, argv is used as it came.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    // CommandLineToArgvW returns the pointers and their texts as one block, so a single LocalFree
    // releases it, and only after the last argument has been converted.
    LocalFree(wide);
    return args;
}

}  // namespace platform
