/*
 * Carries an activate request or one container path to a window found by its title, and takes both
 * in at the other end. The path travels in WM_COPYDATA as zero-terminated UTF-16, and sender and
 * receiver apply the same check to it. The receiving window sorts messages to its handlers and
 * answers 1 only when one of them ran.
 */
#include "media/containers/HandOver.h"

#include "platform/text/Text.h"

#include <cstring>
#include <vector>

namespace zxp::vdman {

namespace {

constexpr char16_t kWindowClass[] = u"ZxpVDMan";

bool handedPathFits(std::u16string_view path)
{
    if (path.empty() || path.find(u'\0') != std::u16string_view::npos)
        return false;
    // The limit counts UTF-8 bytes, not UTF-16 units, so a path with one "é" costs two bytes
    // there; text that cannot be converted is refused.
    const auto utf8 = platform::toUtf8(path);
    return utf8 && utf8->size() <= kMaxHandedPathBytes;
}

} // namespace

HandOverResult handOverToManager(std::u16string_view title, bool add, std::u16string_view path)
{
    // A string_view need not end in a zero, which FindWindowW requires.
    const std::u16string wanted(title);
    const win::HWND window = win::FindWindowW(nullptr, wanted.c_str());
    if (window == nullptr)
        return HandOverResult::WindowNotFound;
    if (!add) {
        const win::UINT activate = win::RegisterWindowMessageW(kActivateMessageName);
        if (activate == 0 || win::PostMessageW(window, activate, 0, 0) == FALSE)
            return HandOverResult::Failed;
        return HandOverResult::Activated;
    }
    if (!handedPathFits(path))
        return HandOverResult::Failed;
    std::u16string text(path);
    win::COPYDATASTRUCT data{};
    data.dwData = 0;
    // The terminator is counted: a path of 3 units is sent as 8 bytes.
    data.cbData = static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t));
    data.lpData = text.data();
    // A reply of 0 can come from the receiver or from a failed send; only an error code set after
    // this reset tells them apart.
    win::SetLastError(win::ERROR_SUCCESS);
    const win::LRESULT taken = win::SendMessageW(window, win::WM_COPYDATA, 0, reinterpret_cast<win::LPARAM>(&data));
    if (taken == 0 && win::GetLastError() != win::ERROR_SUCCESS)
        return HandOverResult::Failed;
    return HandOverResult::PathSent;
}

std::optional<std::u16string> decodeHandedPath(const win::COPYDATASTRUCT& data)
{
    if (data.dwData != 0 || data.lpData == nullptr || data.cbData < sizeof(char16_t) ||
        data.cbData % sizeof(char16_t) != 0)
        return std::nullopt;
    const std::size_t units = data.cbData / sizeof(char16_t);
    // The sender's buffer is valid only while the message is handled, and copying bytes asks no
    // alignment of it.
    std::vector<char16_t> copy(units);
    std::memcpy(copy.data(), data.lpData, data.cbData);
    if (copy.back() != u'\0')
        return std::nullopt;
    // Dropping the terminator turns a lone zero unit into an empty path, which the check below
    // refuses.
    std::u16string path(copy.data(), units - 1);
    if (!handedPathFits(path))
        return std::nullopt;
    return path;
}

win::LSTATUS ManagerWindowLink::open(std::u16string_view title, Handlers handlers)
{
    // Stored before the window exists, since messages can arrive while it is being created.
    m_handlers = std::move(handlers);
    m_activate = win::RegisterWindowMessageW(kActivateMessageName);
    if (m_activate == 0)
        return win::GetLastError() != win::ERROR_SUCCESS ? win::GetLastError() : win::ERROR_INVALID_PARAMETER;
    // The lambda keeps this, so the link must not move while the window lives.
    return m_endpoint.create(
        kWindowClass, title,
        [this](win::HWND, win::UINT message, win::WPARAM, win::LPARAM lParam) { return handle(message, lParam); });
}

win::LRESULT ManagerWindowLink::handle(win::UINT message, win::LPARAM lParam)
{
    if (message == win::WM_COPYDATA) {
        const auto* data = reinterpret_cast<const win::COPYDATASTRUCT*>(lParam);
        const auto path = data != nullptr ? decodeHandedPath(*data) : std::nullopt;
        if (!path || !m_handlers.openPath)
            return 0;
        m_handlers.openPath(*path);
        return 1;
    }
    if (message == m_activate && m_handlers.activate) {
        m_handlers.activate();
        return 1;
    }
    if (message == kRefreshMessage && m_handlers.refresh) {
        m_handlers.refresh();
        return 1;
    }
    return 0;
}

} // namespace zxp::vdman
