/*
 * Defines the process's own fopen64, remove and access, which pass their path through Redirect
 * before they call the C library. Redirect looks up the living sandbox and, for a covered path,
 * puts the temporary folder in front; without a sandbox the path stays as it is. The constructor
 * therefore publishes itself last, once the folder, the sudo script and PATH are ready, and the
 * destructor withdraws first.
 */
#include "support/sandbox.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace bkx::test {
namespace {

namespace fs = std::filesystem;

// Plain text prefixes, which lead into the sandbox even when nothing was written there, so that
// such a file is missing rather than taken from the machine.
constexpr std::array<std::string_view, 5> ALWAYS_REDIRECTED = {"/home/Pavrinel/", "/home/zel/", "/proc/plmem/",
                                                               "/proc/svm/", "/var/kovdaemon"};

std::atomic<const Sandbox*> g_sandbox{nullptr};

fs::path MakeTemporaryFolder() {
    // mkdtemp replaces the X's in place, so the string becomes the folder's real name.
    std::string pattern = fs::temp_directory_path() / "tramline.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
}

std::string Redirect(const char* path) {
    const Sandbox* sandbox = g_sandbox;
    if (sandbox == nullptr) return path;
    const auto covers = [path](std::string_view prefix) { return std::string_view(path).rfind(prefix, 0) == 0; };
    const bool redirected = std::any_of(ALWAYS_REDIRECTED.begin(), ALWAYS_REDIRECTED.end(), covers);
    // A path that already lies in the temporary folder, as Write opens it, is looked up below that
    // folder once more, is not found and so passes unchanged.
    return redirected || sandbox->Holds(path) ? sandbox->RealPath(path) : path;
}

template <typename Function>
Function* Next(const char* name) {
    // RTLD_NEXT skips this program's definition; a call by plain name would come back to the
    // wrapper without end.
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

Sandbox::Sandbox() : root_(MakeTemporaryFolder()), searchPath_(std::getenv("PATH")) {
    SetSudoStatus(0);
    // The colon is part of the argument: the result is "<root>/bin:" followed by the old PATH, so
    // the script is found before the real sudo.
    setenv("PATH", (RealPath("/bin:") + searchPath_).c_str(), 1);
    g_sandbox = this;
}

Sandbox::~Sandbox() {
    g_sandbox = nullptr;
    setenv("PATH", searchPath_.c_str(), 1);
    fs::remove_all(root_);
}

void Sandbox::Write(const std::string& path, const std::string& text) const {
    fs::create_directories(fs::path(RealPath(path)).parent_path());
    std::ofstream(RealPath(path)) << text;
}

std::string Sandbox::Read(const std::string& path) const {
    std::ifstream file(RealPath(path));
    return {std::istreambuf_iterator<char>(file), {}};
}

bool Sandbox::Holds(const std::string& path) const {
    std::error_code ignored;
    // With an error code the check does not throw: a missing file is simply not held.
    return fs::is_regular_file(RealPath(path), ignored);
}

std::string Sandbox::WriteStartFile(const ModuleStartRecord& record, const std::string& text,
                                    const std::string& folder) const {
    // The folder must end with a slash. Device 0, function 0 and process 4711 give
    // "/home/Pavrinel/tramline_start_param_0_0_4711", and the caller gets this path, not the
    // redirected one.
    const std::string path = folder + "tramline_start_param_" + std::to_string(record.deviceId) + "_" +
                             std::to_string(record.vfId) + "_" + std::to_string(getpid());
    Write(path, text);
    return path;
}

std::vector<std::string> Sandbox::SudoCalls() const {
    std::ifstream file(RealPath("/sudo_calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(file, line);) calls.push_back(line);
    return calls;
}

void Sandbox::SetSudoStatus(int status) const {
    // The status is fixed in the script's text, so a change rewrites the script; the notes are a
    // separate file that grows across changes.
    Write("/bin/sudo",
          "#!/bin/sh\necho \"$PWD $*\" >>'" + RealPath("/sudo_calls") + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(RealPath("/bin/sudo"), fs::perms::owner_all);
}

}  // namespace bkx::test

// A program's definitions come before those of the C library, for every shared library too. File streams open through
// fopen64.
#pragma GCC visibility push(default)
extern "C" {

FILE* fopen64(const char* path, const char* mode) {
    return bkx::test::Next<FILE*(const char*, const char*)>("fopen64")(bkx::test::Redirect(path).c_str(), mode);
}

int remove(const char* path) noexcept {
    return bkx::test::Next<int(const char*)>("remove")(bkx::test::Redirect(path).c_str());
}

int access(const char* path, int mode) noexcept {
    return bkx::test::Next<int(const char*, int)>("access")(bkx::test::Redirect(path).c_str(), mode);
}

}  // extern "C"
#pragma GCC visibility pop
