/*
 * Gathers facts about the open archive or one of its members into plain text structs and shows
 * them on read-only property pages. archiveInfoTexts draws on the file system, the engine's member
 * list and the controller's key state, while memberInfoTexts starts from one member's header and
 * the key record inside it. The archive page keeps the controller and gathers its texts anew when
 * it opens and after a compaction; the member page shows the texts it was built with. Both fill
 * their controls by numeric id and reduce their sheet to a Close button, so runInfoSheet only has
 * to add the page and run the sheet.
 */
#include "archive/app/windows/InfoPages.h"

#include "archive/operations/PackTexts.h"
#include "platform/text/Text.h"

#include "archive/engine/Display.h"
#include "archive/engine/KeyRecords.h"

#include <QCheckBox>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::archive::app {

namespace fs = std::filesystem;

namespace {

using ui::Control;
using ui::ControlKind;

// Joins both parts as fixed-width hex, eight digits and four: serial 0x1A2B with id 7 gives
// "00001A2B0007". The twelve digits and the terminator fit the 16-byte buffer.
std::string keySerialText(std::uint32_t serial, std::uint16_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X%04X", serial, static_cast<unsigned>(id));
    return text;
}

// Sizes past 4 GiB show their low 32 bits, as the byte-size texts always have.
std::string longSize(std::uint64_t bytes)
{
    // The cast drops whole multiples of 4 GiB, so 5 GiB is formatted as 1 GiB.
    return formatByteSize(static_cast<std::uint32_t>(bytes), true);
}

// The stored attribute word: the DOS bits sit in its low byte.
Attributes dosAttributes(std::uint32_t external)
{
    // A word ending in 0x21, for example, means archive and read-only. The folder bit 0x10 is not
    // shown as a box; memberInfoTexts tests it separately.
    return {.archive = (external & 0x20) != 0,
            .hidden = (external & 0x2) != 0,
            .system = (external & 0x4) != 0,
            .readOnly = (external & 0x1) != 0};
}

// Linux has no archive or system bit; hidden is a leading dot and read-only is a file this user
// may not write.
Attributes fileAttributes(const fs::path& path)
{
    // The archive and system flags keep their default of false.
    Attributes a;
    a.hidden = path.filename().string().starts_with('.');
    // access reports any failure as nonzero, so every reason that prevents writing counts as
    // read-only, a read-only file system included.
    a.readOnly = ::access(path.c_str(), W_OK) != 0;
    return a;
}

void showAttributes(ui::ControlHost& host, const Attributes& a)
{
    // Both page templates carry these four ids, which lets one function serve both pages.
    const std::pair<int, bool> boxes[] = {{kInfoArchiveBit, a.archive},
                                          {kInfoHiddenBit, a.hidden},
                                          {kInfoSystemBit, a.system},
                                          {kInfoReadOnlyBit, a.readOnly}};
    for (const auto& [id, on] : boxes) {
        host.setCheckState(id, on ? ui::BST_CHECKED : ui::BST_UNCHECKED);
        // Plain boxes: they show the bits and a click changes nothing.
        if (QWidget* box = host.item(id)) {
            box->setAttribute(Qt::WA_TransparentForMouseEvents);
            // Without this the keyboard could still reach the box and toggle it with the space
            // bar. The box stays enabled, so it is not drawn greyed.
            box->setFocusPolicy(Qt::NoFocus);
        }
    }
}

// The sheet only informs: Close is its one button.
void closeOnly(ui::PropertySheet* sheet)
{
    // A page that is not in a sheet has no buttons to change.
    if (sheet == nullptr)
        return;
    sheet->showItem(ui::IDOK, false);
    sheet->showItem(ui::ID_APPLY_NOW, false);
    // Cancel is the button that remains, so closing the sheet ends it through IDCANCEL.
    sheet->setItemText(ui::IDCANCEL, QString::fromStdString(packText(txt::CloseButton)));
}

// Label and value rows from the top, then the attribute boxes.
constexpr Control kArchiveControls[] = {
    {.id = -1, .kind = ControlKind::Static, .text = u"Filename :", .rect = {7, 7, 70, 8}},
    {.id = 1110, .kind = ControlKind::Static, .rect = {80, 7, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Path :", .rect = {7, 19, 70, 8}},
    {.id = 1111, .kind = ControlKind::Static, .rect = {80, 19, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Archive Size :", .rect = {7, 31, 70, 8}},
    {.id = 1113, .kind = ControlKind::Static, .rect = {80, 31, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Archive Content :", .rect = {7, 43, 70, 8}},
    {.id = 1112, .kind = ControlKind::Static, .rect = {80, 43, 160, 8}},
    {.id = 1115, .kind = ControlKind::Static, .rect = {80, 55, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Archive Access :", .rect = {7, 67, 70, 8}},
    {.id = 1114, .kind = ControlKind::Static, .rect = {80, 67, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Modified :", .rect = {7, 79, 70, 8}},
    {.id = 1109, .kind = ControlKind::Static, .rect = {80, 79, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Key Serial :", .rect = {7, 91, 70, 8}},
    {.id = 1108, .kind = ControlKind::Static, .rect = {80, 91, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Key Name :", .rect = {7, 103, 70, 8}},
    {.id = 1106, .kind = ControlKind::Static, .rect = {80, 103, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Key Slot :", .rect = {7, 115, 70, 8}},
    {.id = 1107, .kind = ControlKind::Static, .rect = {80, 115, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Wasted Space :", .rect = {7, 127, 70, 8}},
    {.id = 1116, .kind = ControlKind::Static, .rect = {80, 127, 100, 8}},
    {.id = kInfoCompact, .kind = ControlKind::Button, .text = u"Compact", .rect = {185, 124, 50, 14}},
    {.id = kInfoArchiveBit, .kind = ControlKind::CheckBox, .text = u"Archive", .rect = {7, 145, 55, 10}},
    {.id = kInfoHiddenBit, .kind = ControlKind::CheckBox, .text = u"Hidden", .rect = {65, 145, 55, 10}},
    {.id = kInfoSystemBit, .kind = ControlKind::CheckBox, .text = u"System", .rect = {123, 145, 55, 10}},
    {.id = kInfoReadOnlyBit, .kind = ControlKind::CheckBox, .text = u"Read Only", .rect = {181, 145, 60, 10}},
};
// The size follows from the controls: the boxes end at 145 + 10 = 155 down and 181 + 60 = 241
// across, and a margin of 7 gives 162 and 248. A new row has to move the boxes and this height
// together.
constexpr ui::DialogTemplate kArchiveTemplate{
    .id = kArchiveInfoPageId, .caption = u"Properties", .size = {248, 162}, .controls = kArchiveControls};

// Labels have id -1 because nothing addresses them later. The numbered value controls start
// without text and must match the ids that MemberInfoPage::OnInitDialog fills.
constexpr Control kMemberControls[] = {
    {.id = -1, .kind = ControlKind::Static, .text = u"Filename :", .rect = {7, 7, 70, 8}},
    {.id = 1006, .kind = ControlKind::Static, .rect = {80, 7, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Path :", .rect = {7, 19, 70, 8}},
    {.id = 1011, .kind = ControlKind::Static, .rect = {80, 19, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Modified :", .rect = {7, 31, 70, 8}},
    {.id = 1009, .kind = ControlKind::Static, .rect = {80, 31, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Compressed :", .rect = {7, 43, 70, 8}},
    {.id = 1007, .kind = ControlKind::Static, .rect = {80, 43, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Uncompressed :", .rect = {7, 55, 70, 8}},
    {.id = 1012, .kind = ControlKind::Static, .rect = {80, 55, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Ratio :", .rect = {7, 67, 70, 8}},
    {.id = 1013, .kind = ControlKind::Static, .rect = {80, 67, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Key Serial :", .rect = {7, 79, 70, 8}},
    {.id = 1014, .kind = ControlKind::Static, .rect = {80, 79, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Key Name :", .rect = {7, 91, 70, 8}},
    {.id = 1015, .kind = ControlKind::Static, .rect = {80, 91, 160, 8}},
    {.id = -1, .kind = ControlKind::Static, .text = u"Key Slot :", .rect = {7, 103, 70, 8}},
    {.id = 1016, .kind = ControlKind::Static, .rect = {80, 103, 160, 8}},
    {.id = kInfoArchiveBit, .kind = ControlKind::CheckBox, .text = u"Archive", .rect = {7, 121, 55, 10}},
    {.id = kInfoHiddenBit, .kind = ControlKind::CheckBox, .text = u"Hidden", .rect = {65, 121, 55, 10}},
    {.id = kInfoSystemBit, .kind = ControlKind::CheckBox, .text = u"System", .rect = {123, 121, 55, 10}},
    {.id = kInfoReadOnlyBit, .kind = ControlKind::CheckBox, .text = u"Read Only", .rect = {181, 121, 60, 10}},
};
constexpr ui::DialogTemplate kMemberTemplate{
    .id = kMemberInfoPageId, .caption = u"Information", .size = {248, 138}, .controls = kMemberControls};

// fromStdString takes the bytes as UTF-8, so the texts in the structs have to be in that encoding.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// Builds the whole struct afresh on each call, which is why the page can simply call it again
// after a compaction to show the new state.
ArchiveInfoTexts archiveInfoTexts(ops::ArchiveController& controller)
{
    ArchiveInfoTexts t;
    ArchiveEngine& engine = controller.engine();
    const fs::path path = engine.archivePath();
    const PathParts parts(path.string());
    t.fileName = parts.fileName();
    t.path = parts.directory();
    t.access = packText(controller.readOnly() ? txt::ReadOnlyTag : txt::ReadWrite);

    struct stat st
    {};
    // If the file cannot be examined, size and modified stay empty and the attributes stay unset,
    // while the rest of the page is still filled.
    if (::stat(path.c_str(), &st) == 0) {
        t.size = longSize(static_cast<std::uint64_t>(st.st_size));
        std::tm local{};
        // Converts to local time in the caller's own buffer and returns null if the time cannot be
        // represented, which leaves the text empty.
        if (::localtime_r(&st.st_mtime, &local) != nullptr)
            t.modified = formatLocalDateTime(local);
        t.attributes = fileAttributes(path);
    }

    std::size_t files = 0, transfers = 0, dead = 0;
    std::uint64_t wasted = 0;
    for (std::size_t i = 0; i < engine.memberCount(); ++i) {
        const std::string name = engine.memberName(i);
        // The first character of a stored name sorts the members: '?' marks a key transfer, ':' a
        // dead entry whose space can be won back, and anything else counts as a file or folder.
        if (name.starts_with('?')) {
            ++transfers;
        } else if (name.starts_with(':')) {
            ++dead;
            // Adds up the compressed data only, so the space taken by the dead entries' headers is
            // not part of the figure.
            wasted += engine.member(i).compressedSize;
        } else {
            ++files;
        }
    }
    t.content = std::to_string(files) + " " + packText(txt::FilesOrFolders);
    t.transfers = std::to_string(transfers) + " " + packText(txt::KeyTransfersOrUpdates);
    // Dead entries without any compressed bytes do not count: the button then stays disabled and
    // the text reads "0 bytes".
    t.canCompact = dead != 0 && wasted != 0;
    t.wasted = t.canCompact ? formatByteSize(static_cast<std::uint32_t>(wasted), false) : "0 bytes";

    // Only an archive bound to a key serial has key details; a password archive takes the other
    // branch even if a serial is set.
    if (controller.keySerial() != 0 && !controller.isPasswordArchive()) {
        t.keySerial = keySerialText(controller.keySerial(), controller.keyId());
        t.keyName = controller.keyName();
        const int slot = controller.keySlotOf(controller.keySerial(), controller.keyId());
        // Slots are counted from 0 inside and shown from 1, so slot 0 reads "1". A negative result
        // means that no slot was found for this key.
        t.keySlot = slot >= 0 ? std::to_string(slot + 1) : packText(txt::NotApplicable);
    } else {
        t.keySerial = t.keySlot = packText(txt::NotApplicable);
        // An archive with neither password nor key serial gets an empty name.
        t.keyName = controller.isPasswordArchive() ? packText(txt::Password) : "";
    }
    return t;
}

std::optional<MemberKey> memberKeyOf(const MemberHeader& header)
{
    // An absent record and an unreadable one must stay distinct: the first gives the zero key,
    // which callers treat as no key, the second gives nullopt, so a damaged record does not pass
    // for a member without a key.
    if (header.extra.empty())
        return MemberKey{}; // no record: no key
    const auto record = readMemberRecord(header.extra);
    if (!record)
        return std::nullopt;
    return MemberKey{record->keySerial, record->keyId};
}

std::optional<MemberInfoTexts> memberInfoTexts(ops::ArchiveController& controller, std::size_t index)
{
    MemberInfoTexts t;
    const MemberHeader& h = controller.engine().member(index);
    // Read before anything else, because without a readable record there is no page to fill.
    const auto key = memberKeyOf(h);
    if (!key)
        return std::nullopt;
    std::string name = controller.engine().memberName(index);
    // Either sign is enough: the DOS directory bit in the attributes or the header's own test.
    const bool folder = (h.externalAttributes & 0x10) != 0 || h.isFolder();
    // A folder name may end in a backslash, which would make the split below find an empty file
    // name. "docs\img\" becomes "docs\img" and then splits into "img" and "docs".
    if (name.ends_with('\\'))
        name.pop_back();
    const auto cut = name.rfind('\\');
    t.fileName = cut == std::string::npos ? name : name.substr(cut + 1);
    // A member at the top of the archive has no backslash in its name and gets an empty path.
    t.path = cut == std::string::npos ? std::string() : name.substr(0, cut);
    t.compressed = longSize(h.compressedSize);
    t.uncompressed = longSize(h.uncompressedSize);
    t.modified = formatDosDateTime(h.date, h.time);
    // The share that remains, not the share saved: 250 bytes out of 1000 give 25%. The division
    // rounds down, data that grew can exceed 100%, and an empty member gives 0 instead of dividing
    // by zero.
    const std::uint64_t ratio = h.uncompressedSize == 0 ? 0 : h.compressedSize * 100 / h.uncompressedSize;
    t.ratio = std::to_string(ratio) + "%";
    t.attributes = dosAttributes(h.externalAttributes);

    // The member's own record names its key: members added under another key, or before the
    // archive had one, keep theirs.
    if (folder || key->serial == 0) {
        // Serial 0 is what memberKeyOf returns for a member without a record. Leaving here means
        // that such members and folders never get as far as the login below.
        t.keySerial = t.keySlot = packText(txt::NotApplicable);
        t.keyName = packText(txt::Password);
        return t;
    }
    // Comes from the member's record alone, so it is shown even when the login fails.
    t.keySerial = keySerialText(key->serial, key->id);
    // Name and slot have to be looked up through the controller after a login; without one both
    // read as not active and the page still opens.
    if (!controller.ensureLoggedIn(false)) {
        t.keyName = t.keySlot = packText(txt::NotActive);
        return t;
    }
    const std::string keyName = controller.keyNameOf(key->serial, key->id);
    const int slot = controller.keySlotOf(key->serial, key->id);
    // Name and slot are looked up separately, so either can be missing without hiding the other.
    t.keyName = keyName.empty() ? packText(txt::UnknownKeyName) : keyName;
    t.keySlot = slot >= 0 ? std::to_string(slot + 1) : packText(txt::KeyNotPresent);
    return t;
}

// The controller is held by reference and must outlive the page; the callback is moved in and may
// be empty, in which case OnCommand does not run it.
ArchiveInfoPage::ArchiveInfoPage(ops::ArchiveController& controller, std::function<void()> compact)
    : ui::PropertyPage(kArchiveTemplate), m_controller(controller), m_compact(std::move(compact))
{}

void ArchiveInfoPage::show(const ArchiveInfoTexts& t)
{
    // The pairs point into the caller's struct and are used only within this call. Their ids must
    // match kArchiveControls, but their order is free.
    const std::pair<int, const std::string*> texts[] = {{1110, &t.fileName},  {1111, &t.path},      {1113, &t.size},
                                                        {1112, &t.content},   {1114, &t.access},    {1109, &t.modified},
                                                        {1115, &t.transfers}, {1108, &t.keySerial}, {1106, &t.keyName},
                                                        {1107, &t.keySlot},   {1116, &t.wasted}};
    for (const auto& [id, text] : texts)
        setItemText(id, q(*text));
    // Set on every call, so the button goes grey once a compaction has left nothing to reclaim.
    enableItem(kInfoCompact, t.canCompact);
    showAttributes(*this, t.attributes);
}

bool ArchiveInfoPage::OnInitDialog()
{
    // The texts are gathered when the dialog is set up and not when the page is constructed, so
    // they show the archive as it is on opening.
    show(archiveInfoTexts(m_controller));
    closeOnly(sheet());
    return true;
}

void ArchiveInfoPage::OnCommand(int id, ui::Notification code)
{
    // Everything but a click on Compact goes to the base class. The test for an empty callback
    // matters because calling an empty std::function throws.
    if (id != kInfoCompact || code != ui::Notification::Clicked || !m_compact) {
        ui::PropertyPage::OnCommand(id, code);
        return;
    }
    m_compact();
    // The archive may no longer be open after the callback, and its texts are then not gathered
    // again; the page keeps the ones it has.
    if (m_controller.isOpen())
        show(archiveInfoTexts(m_controller));
}

// Takes its own copy of the texts, so the page needs neither the controller nor the archive while
// it is shown.
MemberInfoPage::MemberInfoPage(MemberInfoTexts texts) : ui::PropertyPage(kMemberTemplate), m_texts(std::move(texts)) {}

bool MemberInfoPage::OnInitDialog()
{
    const MemberInfoTexts& t = m_texts;
    // Ids from kMemberControls paired with their texts; a value added to the template stays blank
    // until it gets a pair here.
    const std::pair<int, const std::string*> texts[] = {
        {1006, &t.fileName}, {1011, &t.path},      {1009, &t.modified}, {1007, &t.compressed}, {1012, &t.uncompressed},
        {1013, &t.ratio},    {1014, &t.keySerial}, {1015, &t.keyName},  {1016, &t.keySlot}};
    for (const auto& [id, text] : texts)
        setItemText(id, q(*text));
    showAttributes(*this, t.attributes);
    closeOnly(sheet());
    return true;
}

void runInfoSheet(ui::PropertyPage* page, const std::string& title, QWidget* owner)
{
    // Kept in a named local so that the characters outlive the template and the whole modal run
    // below.
    const std::u16string caption = platform::toUtf16Lossy(title);
    // The sheet takes over the page's own resource id, and no second page is added to it.
    ui::PropertySheet sheet(ui::DialogTemplate{.id = page->resourceId(), .caption = caption, .module = &packTexts()},
                            ui::PropertySheet::Mode::Tabbed, owner);
    sheet.AddPage(page);
    (void)sheet.DoModal();
}

} // namespace zxp::archive::app
