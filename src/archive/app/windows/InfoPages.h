#pragma once
// The two read-only information pages: the open archive as a whole (with its Compact button) and
// one member. Each sits alone in a sheet whose only button is Close. The texts come from pure
// functions so that what a page shows can be checked without a window.
#include "archive/operations/ArchiveController.h"
#include "ui/PropertySheet.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zxp::archive::app {

inline constexpr int kArchiveInfoPageId = 152, kMemberInfoPageId = 150;
inline constexpr int kInfoCompact = 1130;
// The check boxes both pages share.
inline constexpr int kInfoArchiveBit = 1035, kInfoHiddenBit = 1033, kInfoSystemBit = 1034, kInfoReadOnlyBit = 1032;

struct Attributes
{
    bool archive = false, hidden = false, system = false, readOnly = false;
};

struct ArchiveInfoTexts
{
    std::string fileName, path, size, content, access, modified, transfers, keySerial, keyName, keySlot, wasted;
    bool canCompact = false;
    Attributes attributes;
};
// What the archive page shows for the archive open in `controller`.
ArchiveInfoTexts archiveInfoTexts(ops::ArchiveController& controller);

struct MemberInfoTexts
{
    std::string fileName, path, modified, compressed, uncompressed, ratio, keySerial, keyName, keySlot;
    Attributes attributes;
};
// The key a member's own record names: serial and id 0 for a member without a record; nullopt when
// its record cannot be unscrambled.
struct MemberKey
{
    std::uint32_t serial = 0;
    std::uint16_t id = 0;
};
std::optional<MemberKey> memberKeyOf(const MemberHeader& header);
// What the member page shows for member `index`, with the key its own record names; the key's name
// and slot come from the logged-in token through the controller. nullopt (no page) when the
// member's key record cannot be unscrambled.
std::optional<MemberInfoTexts> memberInfoTexts(ops::ArchiveController& controller, std::size_t index);

class ArchiveInfoPage : public ui::PropertyPage
{
public:
    // `compact` runs the window's compaction (with its question and messages); the page then shows
    // the new size and wasted space.
    ArchiveInfoPage(ops::ArchiveController& controller, std::function<void()> compact);
    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;

private:
    void show(const ArchiveInfoTexts& texts);
    ops::ArchiveController& m_controller;
    std::function<void()> m_compact;
};

class MemberInfoPage : public ui::PropertyPage
{
public:
    explicit MemberInfoPage(MemberInfoTexts texts);
    bool OnInitDialog() override;

private:
    MemberInfoTexts m_texts;
};

// Runs a page alone in a sheet; the page leaves Close as the sheet's one button.
void runInfoSheet(ui::PropertyPage* page, const std::string& title, QWidget* owner);

} // namespace zxp::archive::app
