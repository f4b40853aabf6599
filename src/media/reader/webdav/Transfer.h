#pragma once
// What the reader's windows hear of the transfers its server runs: a progress indicator fed with
// percentages and the messages a failed upload or a refused download leaves for the user. Servers
// without windows (tests, the command-line tool) pass no observer.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace zxp::roam {

// Ids of the indicator's texts.
inline constexpr int kUploadText = 128;
inline constexpr int kDownloadText = 129;
// Flags of the user messages: a failed upload, and a file beyond the size limit.
inline constexpr unsigned kUploadFailedMessage = 1;
inline constexpr unsigned kSizeLimitMessage = 0x8006;

// Called from the connection's pool thread; an implementation hands the calls on to its own thread.
class TransferObserver
{
public:
    virtual ~TransferObserver() = default;
    virtual void TransferStarted(int textId, std::string_view name) = 0;
    virtual void TransferProgress(int percent) = 0;
    virtual void TransferEnded() = 0;
    virtual void PostUserMessage(const std::string& text, unsigned flags) = 0;
};

// done × 100 / total, truncated; 100 for an empty transfer. 64-bit throughout, so files of any size
// count up evenly.
int TransferPercent(std::uint64_t done, std::uint64_t total);

// Starts the indicator and ends it however the transfer ends; percentages reach it only when they grow.
class ProgressScope
{
public:
    ProgressScope(TransferObserver* observer, int textId, std::string_view name) : m_observer(observer)
    {
        if (m_observer != nullptr)
            m_observer->TransferStarted(textId, name);
    }
    ~ProgressScope()
    {
        if (m_observer != nullptr)
            m_observer->TransferEnded();
    }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
    void Update(std::uint64_t done, std::uint64_t total)
    {
        const int percent = TransferPercent(done, total);
        if (m_observer != nullptr && percent > m_last)
            m_observer->TransferProgress(percent);
        m_last = std::max(m_last, percent);
    }

private:
    TransferObserver* m_observer;
    int m_last = -1;
};

} // namespace zxp::roam
