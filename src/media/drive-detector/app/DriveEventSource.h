#pragma once
// Where the detector learns that drives and media came or went. The desktop's source watches
// udisks on the system bus and the drive-letter table the service keeps; tests script events.
// Events are delivered on the thread that started the source.
#include <cstdint>
#include <functional>
#include <memory>

#include "media/drive-detector/app/DriveEvents.h"

namespace zxp::rdd {

struct DriveEventSink
{
    std::function<void(char letter, EventKind kind)> arrived;
    std::function<void(char letter, EventKind kind)> left;
    // Something about the machine's drives changed (a volume udisks has now published, say).
    std::function<void()> changed;
    // The machine is about to shut down.
    std::function<void()> sessionEnding;
};

class DriveEventSource
{
public:
    virtual ~DriveEventSource() = default;
    // Starts reporting; `present` is the letters the caller already knows of.
    virtual void start(DriveEventSink sink, std::uint32_t present) = 0;
};

// Events as a test sends them, delivered at once.
class ScriptedEventSource : public DriveEventSource
{
public:
    void start(DriveEventSink sink, std::uint32_t) override { m_sink = std::move(sink); }
    void arrive(char letter, EventKind kind = EventKind::Volume)
    {
        if (m_sink.arrived)
            m_sink.arrived(letter, kind);
    }
    void leave(char letter, EventKind kind = EventKind::Volume)
    {
        if (m_sink.left)
            m_sink.left(letter, kind);
    }
    void change()
    {
        if (m_sink.changed)
            m_sink.changed();
    }

private:
    DriveEventSink m_sink;
};

// The desktop's source: udisks' object and property signals and changes of the drive-letter
// table, gathered for a moment and then compared with the letters known before. Needs a
// QCoreApplication; without a system bus only the letter table is watched.
std::unique_ptr<DriveEventSource> makeDesktopEventSource(DriveInfoSource& drives);

// The letters that came and went between two masks, lowest first.
struct LetterChanges
{
    std::vector<char> arrived, left;
};
LetterChanges compareLetters(std::uint32_t before, std::uint32_t after);

} // namespace zxp::rdd
