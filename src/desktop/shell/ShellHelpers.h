#pragma once
// What the shell handlers share: the encrypted-file tests, the output names of files written next
// to their sources (or into a chosen folder), the name-conflict procedure with its per-command
// all-choice, and the name repairs of the open handler.
//
// Paths are file-system paths as the file manager gave them (bytes on Linux, passed on unchanged);
// they become UTF-16 only where a library call takes UTF-16. Names have no fixed-size buffers: a
// name longer than the file system allows is an error, never a cut name.
#include "platform/WinTypes.h"
#include "ui/WindowHandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zxp::shell {

namespace fs = std::filesystem;
using win::HRESULT;

inline constexpr HRESULT kS_OK = 0;
inline constexpr HRESULT kS_FALSE = 1;
inline constexpr HRESULT kE_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT kE_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kE_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT kSTG_E_FILENOTFOUND = static_cast<HRESULT>(0x80030002u);
inline constexpr HRESULT kE_NAMETOOLONG = static_cast<HRESULT>(0x800700CEu); // ERROR_FILENAME_EXCED_RANGE

// A name the UTF-16 libraries cannot take (not valid UTF-8), as a system error of the family.
inline constexpr std::uint32_t kStatusNoUnicodeTranslation = 0xE0000459u;

// The encrypted-file signature at the start of every .zxp file.
inline constexpr std::uint8_t kEncryptedSignature[10] = {0x42, 0x96, 'Z', 'X', 'P', 'E', 'N', 'C', 0xF0, 0xE7};
// The most bytes one name may have on the file systems the suite writes to.
inline constexpr std::size_t kMaxNameBytes = 255;

// The path as the UTF-16 text the libraries take; nullopt when it is not valid UTF-8.
std::optional<std::u16string> widePath(const fs::path& path);

// TRUE only when the file's first ten bytes are the signature.
bool hasEncryptedFileSignature(const fs::path& path);

// kSTG_E_FILENOTFOUND (encrypted = false) when the path does not exist; otherwise kS_OK, and
// encrypted when the name ends in ".zxp" (any case) and the library accepts the headers; then
// password receives the header's passphrase flag. A folder is never encrypted.
HRESULT queryEncryptedFile(const fs::path& path, bool& encrypted, bool* password = nullptr);

// Output names. flags bit 0: when the first candidate exists, count up "name 1", "name 2", ...
inline constexpr unsigned kNumbered = 1;
HRESULT buildDecryptOutputPath(const fs::path& source, const fs::path* targetFolder, unsigned flags, fs::path& out,
                               bool* exists = nullptr);
HRESULT buildEncryptOutputPath(const fs::path& source, const fs::path* targetFolder, unsigned flags, fs::path& out,
                               bool* exists = nullptr);

// The candidates of one output name: candidate(0) the name itself, candidate(n) with " n" before
// its extension (and before ".zxp" for encrypted outputs).
struct OutputName
{
    fs::path folder;
    std::string stem;      // report
    std::string extension; // .txt
    std::string suffix;    // ".zxp" for encrypted outputs, else empty
    // nullopt when the name would not fit the file system.
    std::optional<fs::path> candidate(std::uint64_t n) const;
    // The first candidate from n = 1 that does not exist.
    std::optional<fs::path> firstFreeNumbered() const;
};
std::optional<OutputName> decryptOutputName(const fs::path& source, const fs::path* targetFolder);
std::optional<OutputName> encryptOutputName(const fs::path& source, const fs::path* targetFolder);
// The parts of a ready output path (used after a name repair).
OutputName splitOutputName(const fs::path& path, std::string suffix = {});

// Name-conflict choices: skip, overwrite, new numbered name; the all-choice 0 means "ask".
namespace conflict {
inline constexpr std::uint32_t Ask = 0;
inline constexpr std::uint32_t Skip = 1;
inline constexpr std::uint32_t Overwrite = 2;
inline constexpr std::uint32_t NewName = 4;
} // namespace conflict

// The dialog: existing target and new name shown; the choice comes back in `choice`, and in
// `allChoice` too when "Do this for all files" was ticked; Cancel sets both to Skip.
int ShowNameConflictDialog(WindowHandle owner, const std::u16string& title, const fs::path& source,
                           const fs::path& existing, const fs::path& newName, std::uint32_t& choice,
                           std::uint32_t& allChoice);

// The outcome of the name-conflict procedure for one file.
struct OutputDecision
{
    enum Kind
    {
        Write,  // write to `path`, replacing a file of that name
        Skip,   // the user (or the all-choice) skipped the file: neither success nor failure
        Failed, // no output name could be made; `status` tells why
    };
    Kind kind = Failed;
    fs::path path;
    std::uint32_t status = 0;
};

// Runs the procedure for one file of a command with the command's all-choice.
OutputDecision decideOutput(WindowHandle owner, const std::u16string& title, const fs::path& source,
                            const OutputName& name, std::uint32_t& allChoice);

// After decryption: asks (or follows the stored answer) whether to delete the encrypted sources.
void OfferDeleteOriginals(const std::vector<fs::path>& decryptedSources, WindowHandle owner);

// Output-name repairs of the open handler, for names without an extension: the last space of
// "report pdf" becomes a dot; a copy suffix " (2)" is cut first ("report pdf (2)" → "report.pdf").
fs::path RestoreDottedName(const fs::path& path);
fs::path StripCopySuffix(const fs::path& path);

// The status of an HRESULT as the system's 32-bit result code.
inline std::uint32_t statusOf(HRESULT hr)
{
    return static_cast<std::uint32_t>(hr);
}

} // namespace zxp::shell
