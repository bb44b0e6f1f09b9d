// A stand-in for a Windows tool that must never really run in a check (taskkill). Installed
// under the tool's own name where Windows looks first, it appends one line per run to the file
// named by MORVENTA_RECORD_FILE: the program name as the caller wrote it, then the arguments.
// It then exits 0 without doing anything else. With no such file named it writes the line to
// standard error and exits 1, so a misplaced stand-in is noticed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char* argv[]) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0) line.push_back(' ');
        line += argv[i];
    }
    const char* record = std::getenv("MORVENTA_RECORD_FILE");
    if (record == nullptr || *record == '\0') {
        std::fprintf(stderr, "stand-in called without MORVENTA_RECORD_FILE: %s\n", line.c_str());
        return 1;
    }
    std::ofstream out(record, std::ios::app | std::ios::binary);
    out << line << '\n';
    return out ? 0 : 1;
}
