#pragma once
// What the desktop's WebDAV client may get in the way of: a file size limit and slow automatic
// proxy detection. The reader's warnings, its About box and the size warning ask a provider. The
// Linux one (gvfs, davfs2) has neither: no limit, no proxy detection, nothing to change, so no
// warning ever appears; the warnings stay reachable through other providers (tests, gallery).
#include <cstdint>
#include <functional>

namespace zxp::roam {

inline constexpr std::uint32_t kNoFileSizeLimit = 0xFFFFFFFF;

class WebDavClientSettings
{
public:
    virtual ~WebDavClientSettings() = default;
    // kNoFileSizeLimit when the client reads files of any size.
    virtual std::uint32_t FileSizeLimit() const = 0;
    virtual bool ProxyDetectionOn() const = 0;
    // False when the option cannot be changed.
    virtual bool SetProxyDetection(bool on) = 0;
    // The limit may be raised by this user (administrator rights, or an elevation prompt).
    virtual bool CanChangeFileSizeLimit() const = 0;
    // Starts raising the limit (waiting for it when asked); false when it could not be started.
    virtual bool StartSizeChange(bool wait) = 0;
};

class LinuxClientSettings final : public WebDavClientSettings
{
public:
    std::uint32_t FileSizeLimit() const override { return kNoFileSizeLimit; }
    bool ProxyDetectionOn() const override { return false; }
    bool SetProxyDetection(bool) override { return false; }
    bool CanChangeFileSizeLimit() const override { return false; }
    bool StartSizeChange(bool) override { return false; }
};

// The start-up warnings: whether each is due, from the provider and the user's "ShowDiskLimitWarning"
// and "ShowIEAutoDetectWarning" values (default 1).
bool SizeWarningDue(const WebDavClientSettings& client, std::uint32_t showSetting);
bool ProxyWarningDue(const WebDavClientSettings& client, std::uint32_t showSetting);

} // namespace zxp::roam
