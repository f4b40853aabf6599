/*
 * Handles one key-transfer file at a time: a request becomes an update saved where the user picks,
 * an update has its key imported. runKeyTransfer gets the serial of the logged-in token, hands it
 * to issueKeyUpdate or importKeyUpdate, and turns the status that comes back into an error window
 * and an exit code. Both handlers read the file first and then make the same `process` call;
 * whether it gets an output pointer tells the two apart. The library is reached through a
 * KeyTransferCalls, and its absence shows as a status, not as a crash.
 */
#include "desktop/shell/KeyTransfer.h"

#include "clients/keytransfer/TransferRecord.h"
#include "clients/keytransfer/ZxpKtw.h"
#include "clients/zxpapi/zxpapi.h"
#include "desktop/shell/Host.h"
#include "desktop/shell/ShellCalls.h"
#include "desktop/shell/ShellTexts.h"
#include "platform/file/AtomicFile.h"
#include "platform/text/Text.h"
#include "ui/Prompts.h"
#include "ui/QtText.h"
#include "ui/UiConstants.h"

#include <iostream>

#pragma weak ZXPKTW_ProcessTransferData
#pragma weak ZXPKTW_OpenTransferData
#pragma weak ZXPKTW_FreeTransferData

namespace zxp::shell {

namespace fs = std::filesystem;

namespace {

// Takes the place of the library's own status when a weak symbol is unresolved; it is nonzero, so
// callers stop as on any failure.
constexpr std::uint32_t kLibraryMissing = 0xE000007E;
constexpr std::uint32_t kNameCapacity = 17;

// Passes kLargestFile, 1 << 20 = 1,048,576 bytes, as the limit of the read. An empty file gets a
// status of its own, so `process` is not handed zero bytes.
std::uint32_t readTransferFile(const fs::path& path, std::vector<std::uint8_t>& bytes)
{
    if (readWholeFile(path, transfer::kLargestFile, bytes))
        return transfer::CannotRead;
    return bytes.empty() ? transfer::EmptyFile : 0;
}

// Frees what the library handed out, on every way out.
struct LibraryData
{
    // Held by reference: the calls must outlive this object, whose destructor uses them.
    const KeyTransferCalls& calls;
    void* data = nullptr;
    ~LibraryData()
    {
        if (data != nullptr && calls.free)
            calls.free(data);
    }
};

} // namespace

// The three transfer functions are weak symbols, so each call tests the address first: it is null
// when the library is absent, and calling it would crash. recordName uses a function that is not
// declared weak here and has no such test.
KeyTransferCalls linkedKeyTransferCalls()
{
    KeyTransferCalls c;
    c.process = [](std::uint32_t serial, WindowHandle owner, std::span<const std::uint8_t> input, void** output,
                   std::uint32_t* outputLength) {
        if (ZXPKTW_ProcessTransferData == nullptr)
            return kLibraryMissing;
        return ZXPKTW_ProcessTransferData(serial, owner, input.data(), static_cast<std::uint32_t>(input.size()), output,
                                          outputLength);
    };
    c.open = [](void** record, std::span<const std::uint8_t> blob) {
        if (ZXPKTW_OpenTransferData == nullptr)
            return kLibraryMissing;
        return ZXPKTW_OpenTransferData(record, blob.data(), static_cast<std::uint32_t>(blob.size()));
    };
    c.free = [](void* data) {
        if (ZXPKTW_FreeTransferData != nullptr)
            ZXPKTW_FreeTransferData(data);
    };
    c.recordName = [](const void* record, char16_t* name, std::uint32_t capacity) {
        return Zxp_GetEncryptionKeyTransferInformationW(record, nullptr, nullptr, nullptr, nullptr, nullptr, name,
                                                        capacity);
    };
    return c;
}

// The search set is given with its length, 2, because a literal read up to its NUL would hold only
// the slash. "../x" is refused for its slash and becomes "update.zxu".
fs::path updateFileName(std::uint32_t nameStatus, const std::u16string& name)
{
    // The name comes from a file someone sent: it must not lead the dialog to another folder.
    const bool plain = nameStatus == 0 && !name.empty() && name != u"." && name != u".." &&
                       name.find_first_of(std::u16string_view(u"/\0", 2)) == std::u16string::npos;
    // concat appends and replaces no extension: "a.b" becomes "a.b.zxu".
    return fs::path(plain ? platform::toUtf8Lossy(name) : std::string("update")).concat(".zxu");
}

std::uint32_t issueKeyUpdate(const fs::path& request, std::uint32_t serial, QWidget* owner,
                             const KeyTransferCalls& calls)
{
    std::vector<std::uint8_t> bytes;
    if (const std::uint32_t s = readTransferFile(request, bytes); s != 0)
        return s;
    LibraryData update{calls};
    std::uint32_t length = 0;
    if (const std::uint32_t s = calls.process(serial, ui::toHandle(owner), bytes, &update.data, &length); s != 0)
        return s;
    if (update.data == nullptr)
        return transfer::CannotWrite;
    // A view into update.data, not a copy: `update` has to live until the save below.
    const std::span<const std::uint8_t> blob(static_cast<const std::uint8_t*>(update.data), length);

    std::uint32_t nameStatus = 0;
    std::u16string name;
    {
        // The inner block frees the parsed record before the dialog opens; only the copied name
        // and its status go on.
        LibraryData record{calls};
        if (const std::uint32_t s = calls.open(&record.data, blob); s != 0)
            return s;
        // 18 zeroed characters, of which 17 are offered: the last stays zero, so length() finds an
        // end even when no name arrives.
        char16_t buffer[kNameCapacity + 1] = {};
        nameStatus = calls.recordName(record.data, buffer, kNameCapacity);
        name.assign(buffer, std::char_traits<char16_t>::length(buffer));
    }

    ui::FileDialogRequest dialog;
    dialog.owner = owner;
    dialog.title = ui::qs(text(txt::SaveUpdateTitle));
    dialog.folder = QString::fromStdString(request.parent_path().string());
    dialog.fileName = QString::fromStdString(updateFileName(nameStatus, name).string());
    dialog.filters = {{ui::qs(text(txt::UpdateFiles)), QStringLiteral("*.zxu")},
                      {ui::qs(text(txt::AllFiles)), QStringLiteral("*.*")}};
    dialog.flags = ui::OFN_OVERWRITEPROMPT | ui::OFN_HIDEREADONLY | ui::OFN_PATHMUSTEXIST;
    const std::optional<QString> chosen = ui::PromptService::saveFile(dialog);
    // No value means the user cancelled; an empty string means the dialog failed.
    if (!chosen)
        return transfer::Cancelled;
    if (chosen->isEmpty())
        return transfer::DialogFailed;
    if (ktw::saveTransferFile(fs::path(chosen->toStdString()), blob))
        return transfer::CannotWrite;
    return 0;
}

std::uint32_t importKeyUpdate(const fs::path& update, std::uint32_t serial, QWidget* owner,
                              const KeyTransferCalls& calls)
{
    std::vector<std::uint8_t> bytes;
    if (const std::uint32_t s = readTransferFile(update, bytes); s != 0)
        return s;
    return calls.process(serial, ui::toHandle(owner), bytes, nullptr, nullptr);
}

int runKeyTransfer(bool issue, const std::vector<fs::path>& paths, const KeyTransferCalls& calls)
{
    const char* verb = issue ? "issue" : "update";
    if (paths.size() != 1) {
        std::cerr << "zxpshell: " << verb << " takes exactly one file\n";
        return kExitUsage;
    }
    // Lives to the end of the function, so the login query, the handler and the error window all
    // fall within its lifetime.
    TokenLibraryUse library;
    std::uint32_t serial = 0;
    BOOL loggedIn = 0;
    if (shellCalls().GetLoggedInToken(&serial, &loggedIn) != 0 || loggedIn == 0) {
        (void)ui::PromptService::messageBox(nullptr, ui::qs(text(txt::NotLoggedIn)), ui::qs(text(txt::Product)),
                                            ui::MB_OK | ui::MB_ICONERROR);
        return kExitFailed;
    }
    const std::uint32_t s = issue ? issueKeyUpdate(paths.front(), serial, nullptr, calls)
                                  : importKeyUpdate(paths.front(), serial, nullptr, calls);
    // Cancelled is nonzero, but it shows no window and exits as a success.
    if (s != 0 && s != transfer::Cancelled)
        (void)shellCalls().ZxpErr_DisplayErrorMsgs(nullptr, s, 0, text(txt::ProcessingKeyRequest).c_str());
    return s == 0 || s == transfer::Cancelled ? kExitOk : kExitFailed;
}

} // namespace zxp::shell
