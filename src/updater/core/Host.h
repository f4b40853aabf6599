#pragma once
// What the updater's core needs from the program around it: the log (written through the front
// end's log call when the UpdaterLog policy is on) and message boxes. Tests record both.
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zxp::updater {

enum class MessageIcon
{
    Information,
    Warning,
    Error,
};

class UpdaterLog
{
public:
    using Writer = std::function<void(const std::string& line)>;
    void setWriter(Writer writer) { m_writer = std::move(writer); }
    void enable(bool on) { m_enabled = m_enabled || on; }
    bool enabled() const { return m_enabled; }
    // One line, cut at 1023 characters; written verbatim (its % signs are not read again).
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    std::mutex m_lock;
    Writer m_writer;
    bool m_enabled = false;
};

struct UpdaterHost
{
    UpdaterLog log;
    // Shows a message with an OK button; empty: nothing is shown (tests, automatic runs).
    std::function<void(const std::string& text, MessageIcon icon)> message;

    void show(const std::string& text, MessageIcon icon)
    {
        if (message)
            message(text, icon);
    }
};

// "%02d:%02d.%02d" of local time, "%02d/%02d/%04d" of the local date, and "%d.%d seconds" since a
// steady-clock millisecond count.
std::string LogTime();
std::string LogDate();
std::string ElapsedText(std::uint64_t startMs);
std::uint64_t TickMs();

} // namespace zxp::updater
