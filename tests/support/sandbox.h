#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tramline/tramline.h"

namespace bkx::test {

// Stands between the library and the fixed places that it uses: the daemon's folders, the summaries under /proc and
// the scripts that it runs through sudo. While the sandbox lives, a path leads into a temporary folder if it is one of
// those or has been written here, and `sudo` is a script that only takes notes. One at a time, made before the start.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // All paths are absolute, as the library names them.
    void Write(const std::string& path, const std::string& text) const;
    std::string Read(const std::string& path) const;
    bool Holds(const std::string& path) const;
    // Where the file really is, for code that is to be told a path.
    std::string RealPath(const std::string& path) const { return root_.string() + path; }

    // Does the daemon's part before a start. Answers the path.
    std::string WriteStartFile(const ModuleStartRecord& record, const std::string& text,
                               const std::string& folder = "/home/Pavrinel/") const;

    // The working folder and the arguments of each call of sudo.
    std::vector<std::string> SudoCalls() const;
    void SetSudoStatus(int status) const;

private:
    const std::filesystem::path root_;
    const std::string searchPath_;
};

}  // namespace bkx::test
