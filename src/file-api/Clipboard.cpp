#include "file-api/Clipboard.h"

#include "file-api/Codes.h"
#include "file-api/ExportSupport.h"
#include "file-api/GuiThread.h"
#include "file-api/TextApi.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/SecureBuffer.h"
#include "ui/QtText.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zxp::maf {

namespace {

std::mutex g_placerLock;
ClipboardPlacer g_placer;

// Clipboard managers that honour this mark keep no history of the text: decrypted text must not
// outlive its stay on the clipboard in a manager's list.
constexpr char kSecretHintFormat[] = "x-kde-passwordManagerHint";

bool placeOnClipboard(std::u16string_view text, bool secret)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        return false;
    const QString replacement = ui::qs(text);
    auto data = std::make_unique<QMimeData>();
    data->setText(replacement);
    if (secret)
        data->setData(QString::fromLatin1(kSecretHintFormat), QByteArrayLiteral("secret"));
    clipboard->setMimeData(data.release());
    return clipboard->text() == replacement;
}

ClipboardPlacer placer(bool secret)
{
    std::lock_guard lock(g_placerLock);
    if (g_placer)
        return g_placer;
    return [secret](std::u16string_view text) { return placeOnClipboard(text, secret); };
}

void wipe(std::u16string& text)
{
    secureWipe(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

// The clipboard's text as UTF-16: the status of the opening checks and, when 0, the text.
std::uint32_t readClipboardText(std::u16string& text)
{
    std::uint32_t status = code::ClipboardCannotOpen;
    runOnGuiThread([&] {
        const QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr)
            return;
        const QMimeData* data = clipboard->mimeData();
        if (data == nullptr || !data->hasText()) {
            status = code::ClipboardNoText;
            return;
        }
        QString held = data->text();
        text.assign(ui::u16(held));
        secureWipe(held.data(), static_cast<std::size_t>(held.size()) * sizeof(QChar));
        status = code::Ok;
    });
    return status;
}

// Replaces the clipboard's text; when that fails, the text that was there before goes back.
// `secret` marks the replacement as text clipboard managers should not keep (plain text that was
// decrypted); the original goes back unmarked, as the user had it.
std::uint32_t replaceClipboardText(std::u16string_view replacement, std::u16string_view original, bool secret)
{
    std::uint32_t status = code::ClipboardCannotOpen;
    const ClipboardPlacer place = placer(secret);
    runOnGuiThread([&] {
        if (place(replacement)) {
            status = code::Ok;
            return;
        }
        (void)placeOnClipboard(original, false);
        status = code::ClipboardCannotWrite;
    });
    return status;
}

} // namespace

void setClipboardPlacerForTesting(ClipboardPlacer replacement)
{
    std::lock_guard lock(g_placerLock);
    g_placer = std::move(replacement);
}

std::uint32_t clearClipboard()
{
    std::uint32_t status = code::ClipboardCannotOpen;
    runOnGuiThread([&] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr)
            return;
        clipboard->clear();
        const QMimeData* data = clipboard->mimeData();
        status = data == nullptr || data->formats().isEmpty() ? code::Ok : code::ClipboardCannotWrite;
    });
    return status;
}

std::uint32_t clipboardIsEmpty(int* empty)
{
    std::u16string text;
    const std::uint32_t status = readClipboardText(text);
    if (status == code::Ok && empty != nullptr)
        *empty = text.empty() ? 1 : 0;
    wipe(text);
    return status;
}

std::uint32_t encryptClipboard(WindowHandle owner)
{
    std::u16string text;
    if (std::uint32_t s = readClipboardText(text); s != code::Ok)
        return s;
    if (text.empty())
        return code::ClipboardEmptyText;
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::uint32_t needed = 0;
    std::uint32_t status =
        ZXPMAF_EncryptBufferAPIW(owner, ZXPMAF_MSG_SIZE_ONLY, text.c_str(), length, nullptr, &needed);
    if (status == code::Ok) {
        std::vector<char16_t> message(static_cast<std::size_t>(needed) + 1, u'\0');
        std::uint32_t capacity = needed + 1;
        status = ZXPMAF_EncryptBufferAPIW(owner, 0, text.c_str(), length, message.data(), &capacity);
        if (status == code::Ok)
            status = replaceClipboardText(std::u16string_view(message.data(), capacity), text, false);
    }
    wipe(text);
    return status;
}

std::uint32_t decryptClipboard(WindowHandle owner, std::uint32_t flags)
{
    std::u16string text;
    if (std::uint32_t s = readClipboardText(text); s != code::Ok)
        return s;
    if (text.empty()) {
        wipe(text);
        return code::ClipboardEmptyText;
    }
    // The plain text may be longer than the message it came from (quoted lines gain their prefix
    // back), so it is taken whole rather than into a buffer of the message's length.
    std::u16string plain;
    std::uint32_t status = decryptWholeText(owner, flags, text, plain);
    if (status == code::Ok)
        status = replaceClipboardText(plain, text, true);
    wipe(plain);
    wipe(text);
    return status;
}

} // namespace zxp::maf

using namespace zxp::maf;

extern "C" {

std::uint32_t ZXPMAF_Clipboard_Clear(void)
{
    return guarded([] { return clearClipboard(); });
}

std::uint32_t ZXPMAF_Clipboard_IsEmpty(int* empty)
{
    return guarded([&] { return clipboardIsEmpty(empty); });
}

std::uint32_t ZXPMAF_Clipboard_Encrypt(WindowHandle owner)
{
    return guarded([&] { return encryptClipboard(owner); });
}

std::uint32_t ZXPMAF_Clipboard_Decrypt(WindowHandle owner, std::uint32_t flags)
{
    return guarded([&] { return decryptClipboard(owner, flags); });
}

} // extern "C"
