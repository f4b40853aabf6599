#pragma once
// Holds on the end of the session for a window that must not be cut off. ShutdownBlock is logind's
// "block" inhibitor: while it is held logind refuses a power-off or restart that a user asks for (the
// desktop names the holder and the reason). Log-off is not logind's to refuse: LogoutBlock asks the
// desktop through its portal, whose session manager then asks the user before logging off (an X11
// session manager also asks the program's windows themselves). Both end with the object, or with
// the process.
#include <QDBusUnixFileDescriptor>
#include <QString>

namespace zxp::ui {

class ShutdownBlock
{
public:
    // `who` and `why` are what the desktop shows beside its refusal.
    ShutdownBlock(const QString& who, const QString& why);
    ~ShutdownBlock() = default;
    ShutdownBlock(const ShutdownBlock&) = delete;
    ShutdownBlock& operator=(const ShutdownBlock&) = delete;

    bool held() const { return m_hold.isValid(); }
    // Why none is held (no system bus, logind's answer); empty while one is held.
    const QString& failure() const { return m_failure; }

private:
    // logind keeps the block for as long as any copy of this descriptor stays open.
    QDBusUnixFileDescriptor m_hold;
    QString m_failure;
};

class LogoutBlock
{
public:
    // `why` is what the desktop shows when it asks the user.
    explicit LogoutBlock(const QString& why);
    ~LogoutBlock();
    LogoutBlock(const LogoutBlock&) = delete;
    LogoutBlock& operator=(const LogoutBlock&) = delete;

    bool held() const { return !m_handle.isEmpty(); }
    // Why none is held (no session bus, no portal); empty while one is held.
    const QString& failure() const { return m_failure; }

private:
    // The portal keeps the hold while the connection it was asked on stays, or until it is closed.
    QString m_connection;
    QString m_handle;
    QString m_failure;
};

} // namespace zxp::ui
