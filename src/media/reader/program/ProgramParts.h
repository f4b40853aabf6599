#pragma once
// The program's ties to the machine: its settings in the user's hive, the one-reader-per-session
// rule, the full suite's presence, the file manager, the log switch and its version.
#include <cstdint>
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

// The version this program carries in its record, and the server's name from it.
VersionNumbers ReaderVersion();
std::string ReaderServerName();

} // namespace zxp::roam
