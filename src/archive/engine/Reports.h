#pragma once
// What the archive application shows when an operation fails, built here and shown by the caller
// through its prompt service, and the add-progress callback that reports to the add-progress window
// through an interface.
#include "archive/engine/ArchiveEngine.h"

#include <optional>
#include <string>

namespace zxp::archive {

// The archive window's text for an engine failure cause (empty for 0).
std::string zipErrorText(int cause);

// The contexts of an operational error report.
enum class ErrorContext
{
    Adding = 1,
    Extracting = 2,
    Deleting = 3,
    Opening = 4,
    Other = 5,
};

// The report for a failure of an archive operation, or nullopt when nothing is shown (an archive
// failure with cause 0). `file` is only shown with showFile.
std::optional<std::string> operationalErrorText(const ZipException& failure, bool showFile, ErrorContext context);
std::optional<std::string> operationalErrorText(const FileException& failure, bool showFile, ErrorContext context);

// The add-progress window as the callback sees it.
class AddProgressWindow
{
public:
    virtual ~AddProgressWindow() = default;
    virtual void nextFile(const std::string& nameInArchive) = 0;
    // Sets up the per-file bar once per file for the total to do.
    virtual void beginFileBytes(std::uint64_t total) = 0;
    virtual void stepBytes() = 0;
};

// Counts the bytes of each file and drives the window; never stops an add.
class AddProgressCallback : public ProgressCallback
{
public:
    explicit AddProgressCallback(AddProgressWindow& window) : m_window(window) {}
    void init(const std::string& nameInArchive, const std::filesystem::path& source) override;
    void setTotal(std::uint64_t bytes) override { m_total = bytes; }
    bool step(std::int64_t bytes) override;
    void end() override {}

    const std::string& nameInArchive() const { return m_name; }
    const std::filesystem::path& source() const { return m_source; }
    std::uint64_t total() const { return m_total; }
    std::uint64_t done() const { return m_done; }

private:
    AddProgressWindow& m_window;
    std::string m_name;
    std::filesystem::path m_source;
    std::uint64_t m_total = 0, m_done = 0;
};

} // namespace zxp::archive
