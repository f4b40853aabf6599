// The desktop's drive events: udisks signals over the system bus and the service's drive-letter
// table, both only as a reason to look again; what counts is which letters the table lists.
#include <QString>

#include "media/drive-detector/app/DesktopSignals.h"
#include "media/drive-detector/app/DriveEventSource.h"
#include "platform/volume/VolumeMap.h"

namespace zxp::rdd {

namespace {

constexpr char kUdisksService[] = "org.freedesktop.UDisks2";
constexpr char kUdisksPath[] = "/org/freedesktop/UDisks2";
// Mount, slot table and udisks signals of one change arrive in a burst: look once after it.
constexpr int kSettleMs = 300;

// Compares the letters listed now with those of the last look and reports the difference to the
// sink, as whole volumes only. The DriveInfoSource is held by reference and must outlive this
// object.
class DesktopEventSource : public DriveEventSource
{
public:
    explicit DesktopEventSource(DriveInfoSource& drives) : m_drives(drives) {}

    void start(DriveEventSink sink, std::uint32_t present) override
    {
        m_sink = std::move(sink);
        // The caller's letters are the baseline, so drives it already knows are not reported as
        // arrived at the first look.
        m_known = present;
        m_signals = std::make_unique<DesktopSignals>(QDBusConnection::systemBus());
        m_signals->onDrivesChanged = [this] { look(); };
        m_signals->onShutdown = [this] {
            if (m_sink.sessionEnding)
                m_sink.sessionEnding();
        };
    }

private:
    void look()
    {
        const std::uint32_t now = m_drives.presentLetters();
        const LetterChanges changes = compareLetters(m_known, now);
        // Stored before the sink is called, so a look begun inside a callback would not report the
        // same changes twice.
        m_known = now;
        for (const char letter : changes.left)
            if (m_sink.left)
                m_sink.left(letter, EventKind::Volume);
        for (const char letter : changes.arrived)
            if (m_sink.arrived)
                m_sink.arrived(letter, EventKind::Volume);
        // Sent after each look, even when no letter came or went, because a drive can change
        // behind the same letter, for example in its mount point.
        if (m_sink.changed)
            m_sink.changed();
    }

    DriveInfoSource& m_drives;
    DriveEventSink m_sink;
    std::uint32_t m_known = 0;
    std::unique_ptr<DesktopSignals> m_signals;
};

} // namespace

DesktopSignals::DesktopSignals(QDBusConnection system) : m_system(std::move(system))
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(kSettleMs);
    QObject::connect(&m_settle, &QTimer::timeout, this, [this] {
        if (onDrivesChanged)
            onDrivesChanged();
    });
    // The service replaces the table file, so its folder is watched, not the file.
    const auto folder = platform::volumeMapPath().parent_path();
    // QFileSystemWatcher accepts only a path that exists, so the folder has to be there by now.
    m_watch.addPath(QString::fromStdString(folder.string()));
    QObject::connect(&m_watch, &QFileSystemWatcher::directoryChanged, this, [this] { poke(); });
    // Without a system bus the folder watch above still leads to looks.
    if (!m_system.isConnected())
        return;
    const QString service = QString::fromLatin1(kUdisksService);
    const QString path = QString::fromLatin1(kUdisksPath);
    const QString manager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
    // Qt lets a slot take fewer arguments than the signal carries, so poke serves signals of
    // different signatures.
    m_system.connect(service, path, manager, QStringLiteral("InterfacesAdded"), this, SLOT(poke()));
    m_system.connect(service, path, manager, QStringLiteral("InterfacesRemoved"), this, SLOT(poke()));
    // Mount points and media of every object udisks publishes.
    m_system.connect(service, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                     QStringLiteral("PropertiesChanged"), this, SLOT(poke()));
    m_system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                     QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepareForShutdown(bool)));
}

DesktopSignals::~DesktopSignals() = default;

void DesktopSignals::poke()
{
    // Starting a running timer begins its interval anew: signals at 0, 100 and 250 ms lead to one
    // look at 550 ms.
    m_settle.start();
}

void DesktopSignals::prepareForShutdown(bool starting)
{
    // logind sends true before a shutdown and false afterwards; only true is passed on.
    if (starting && onShutdown)
        onShutdown();
}

// Bit 0 stands for A and bit 25 for Z; higher bits are ignored. With before 5 (A and C) and after
// 6 (B and C), B has arrived, A has left and C is in neither list.
LetterChanges compareLetters(std::uint32_t before, std::uint32_t after)
{
    LetterChanges c;
    for (unsigned i = 0; i < 26; ++i) {
        const std::uint32_t bit = 1u << i;
        if ((before & bit) == 0 && (after & bit) != 0)
            c.arrived.push_back(static_cast<char>('A' + i));
        if ((before & bit) != 0 && (after & bit) == 0)
            c.left.push_back(static_cast<char>('A' + i));
    }
    return c;
}

std::unique_ptr<DriveEventSource> makeDesktopEventSource(DriveInfoSource& drives)
{
    return std::make_unique<DesktopEventSource>(drives);
}

} // namespace zxp::rdd
