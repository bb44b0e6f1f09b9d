#include "support/stand_in.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

std::string stand_in_program() { return MORVENTA_STAND_IN; }

std::string install_stand_in(const std::string& dir, const std::string& name,
                             const nlohmann::json& script) {
    fs::create_directories(dir);
    const fs::path program =
        fs::path(dir) / (name + fs::path(stand_in_program()).extension().string());
    fs::copy_file(stand_in_program(), program, fs::copy_options::overwrite_existing);
    // Added to the copied mode, so that the owner can start the copy and a later install can
    // overwrite it.
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    std::ofstream out(fs::path(dir) / (name + ".stand-in.json"),
                      std::ios::binary | std::ios::trunc);
    out << script.dump();
    if (!out) throw std::runtime_error("cannot write the script of stand-in " + program.string());
    return program.string();
}

}  // namespace testsupport
