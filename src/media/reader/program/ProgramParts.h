#pragma once
// The program's ties to the machine: its settings in the user's hive, the one-reader-per-session
// rule, the full suite's presence, the file manager, the log switch and its version.
#include <cstdint>
#include <functional>
#include <string>

#include "media/reader/app/VersionRecord.h"

namespace zxp::roam {

class MainWindow;

// HKCU "Software\Zentrox+ Roam" (the user hive is made on first use).
class ReaderSettings
{
public:
    std::uint32_t ReadDword(const char* name, std::uint32_t fallback) const;
    void WriteDword(const char* name, std::uint32_t value) const;
    std::string ReadString(const char* name) const;
    void WriteString(const char* name, const std::string& value) const;
};

// The session's single-instance object, held until the process ends.
class SingleInstance
{
public:
    ~SingleInstance();
    // False when another reader of this session holds it.
    bool Take();

private:
    void* m_handle = nullptr;
};

// Posts "Show Encrypted Drive" (WM_COMMAND 32773) to the running reader's main window; false when
// no window titled "Zentrox+ Roam" exists.
bool ShowRunningInstance();
// The suite's folder filter answers on its device: the reader must not run beside it.
bool FullSuiteInstalled();
// xdg-open on the share, as the user's file manager shows it.
void OpenFileManager(const std::string& uri);

bool LogFileOn();
// Off: closes the log and stores that. On: asks for a file, opens it and stores its name.
void SwitchLog(const ReaderSettings& settings, MainWindow& window);

// Where the run finds the medium: the folder whose zxpmblk.dat the store reads and the root its
// tree hangs from. A drive keeps its key block beside the program (its ZXPRoam folder), a disc at
// its root beside the zxpenc tree. A root given on the command line (the program started from
// elsewhere) is searched in those places; without one the root is the mount that holds the program,
// or the program's own folder when a disc's key block and tree lie beside it (a disc's files
// copied to a folder).
struct MediumPlaces
{
    std::string keyBlockFolder;
    std::string driveRoot;
};
MediumPlaces FindMediumPlaces(const std::string& programFolder, const std::string& givenRoot);

// An encrypted tree without the key block that opens it: the files of a drive or disc copied
// without zxpmblk.dat. The reader tells the user so rather than calling the folder unprotected.
bool TreeWithoutKeyBlock(const MediumPlaces& places);

// Runs a blocking step on a worker while the windows keep answering. False when no worker could be
// started: the step has not run.
bool OffGuiThread(const std::function<void()>& step);

// The version this program carries in its record, and the server's name from it.
VersionNumbers ReaderVersion();
std::string ReaderServerName();

} // namespace zxp::roam
