#pragma once
// A hold on the machine's shutdown and restart, taken from logind as a "block" inhibitor: while it
// is held logind refuses a power-off or restart that a user asks for (the desktop names the holder
// and the reason), and it ends with the object, or with the process. Log-off is not logind's to
// refuse; the desktop's session manager asks the program's windows about that itself.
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

} // namespace zxp::ui
