#pragma once
// The start of the shredding program: one copy runs at a time (the single-instance mutex), the
// switch ShredRecycle shreds the trash, and otherwise the path block is taken from standard input
// and shredded in the progress dialog.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zxp::shredder {

struct GrindOptions
{
    bool shredRecycle = false;
    bool quiet = false; // accepted, as always; nothing reads it
};

// Switches start with '/' or '-' and are matched without regard to case; other arguments are ignored
// and never shown.
GrindOptions parseGrindArguments(const std::vector<std::string>& args);

// Whether a folder is an encrypted folder's root; the program asks the front-end library.
using EncryptedFolderTest = std::function<bool(const std::filesystem::path&)>;

// Shreds the stored ciphertext behind a file of a mounted encrypted folder: 0 or an errno.
using StoredShred = std::function<int(const std::filesystem::path&)>;

// Whether the mount at an encrypted folder is the suite's own overlay serving it (only such a mount
// is entered).
using ServedFolderTest = std::function<bool(const std::filesystem::path&)>;

// The whole program after --help/--version; `input` is its standard input. The exit code.
int runGrind(const std::vector<std::string>& args, int input, EncryptedFolderTest isEncrypted,
             StoredShred storedShred = {}, ServedFolderTest isServed = {});

} // namespace zxp::shredder
