// The "Lost details" screens: the recovery login and the new password.
#include "disk/preboot/core/Format.h"
#include "disk/preboot/core/Handover.h"
#include "disk/preboot/core/Primitives.h"
#include "disk/preboot/manager/Login.h"
#include "disk/preboot/manager/Manager.h"
#include "disk/preboot/manager/Recovery.h"
#include "disk/preboot/manager/Screen.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/UserBlock.h"

namespace zxp::boot {

namespace ub = disk::userblock;

namespace {

constexpr const char16_t* kRecoveryInvalidText = u"Recovery information invalid";
// The user is told, or the next start would refuse the password just chosen without a word.
constexpr const char16_t* kNewPasswordNotStoredText = u"The new password could not be stored";

struct Secret
{
    std::uint8_t bytes[kPasswordLimit * 3 + 1];
    std::size_t length;
    ~Secret() { disk::wipeBytes(bytes, sizeof bytes); }
};

struct Gauge
{
    Firmware* firmware;
    const PasswordRule* rule;
    const std::uint8_t* map;
    std::uint32_t score;
    bool shown;
};

void drawGauge(Firmware& firmware, std::uint32_t score, std::uint32_t target)
{
    FillRect(firmware, 7, 18, 66, 1, u'\u2591', kAttrScreen);
    const std::uint8_t attribute = score >= target ? kAttrStrong : score > target / 2 ? kAttrMedium : kAttrWeak;
    const std::uint32_t bars = score >= target ? 66 : score * (59 / target);
    if (bars > 0)
        FillRect(firmware, 7, 18, bars, 1, u'\u2588', attribute);
    firmware.SetAttribute(kAttrScreen);
}

void gaugeAfterKey(void* context, const char16_t* text, std::size_t length)
{
    auto* gauge = static_cast<Gauge*>(context);
    gauge->score = PasswordScore(*gauge->rule, gauge->map, text, length);
    if (gauge->shown)
        drawGauge(*gauge->firmware, gauge->score, gauge->rule->target);
}

// A masked entry as UTF-8, scored against the rule as it is typed.
EditResult readSecret(Firmware& firmware, KeyboardInput* keyboard, std::uint32_t column, std::uint32_t row, Secret* out,
                      Gauge* gauge = nullptr)
{
    char16_t text[kPasswordLimit + 1];
    std::size_t length = 0;
    if (gauge != nullptr)
        gauge->score = 0;
    const EditResult result = EditLine(firmware, column, row, true, text, kPasswordLimit + 1, &length, keyboard,
                                       gauge != nullptr ? gaugeAfterKey : nullptr, gauge);
    if (gauge != nullptr && result == EditResult::Done)
        gauge->score = PasswordScore(*gauge->rule, gauge->map, text, length);
    out->length = result == EditResult::Done ? Utf16ToUtf8(text, length, out->bytes, sizeof out->bytes) : 0;
    disk::wipeBytes(text, sizeof text);
    return result;
}

void printName(Firmware& firmware, std::uint32_t column, std::uint32_t row, const std::uint8_t* user)
{
    char name[26] = {};
    for (std::size_t i = 0; i < 25 && user[ub::kName + i] != 0; ++i)
        name[i] = static_cast<char>(user[ub::kName + i]);
    PrintAsciiAt(firmware, column, row, kAttrStrong, name);
}

// The new password, entered twice: the first entry must reach the user's rule, the two must agree.
EditResult newPassword(Firmware& firmware, ManagerState* state, const std::uint8_t* user, Secret* out)
{
    const PasswordRule rule = ReadPasswordRule(user);
    const KeyboardMapTable& maps = state->keyboard.table;
    Gauge gauge{&firmware, &rule,
                state->keyboard.loaded && maps.selected < maps.count ? maps.maps[maps.selected] : nullptr, 0,
                rule.target > 0};
    FillRect(firmware, 0, 5, kScreenColumns, 20, u' ', kAttrScreen);
    DrawBox(firmware, 0, 5, kScreenColumns, 20, false, u' ', kAttrScreen);
    for (std::uint32_t i = 0; i < 4; ++i)
        PrintAt(firmware, 3, 7 + i, kAttrScreen, state->texts.Text(18 + i));
    for (;;) {
        DrawBox(firmware, 3, 12, 74, 9, false, u' ', kAttrScreen);
        PrintAt(firmware, 15, 13, kAttrScreen, state->texts.Text(1));
        printName(firmware, 26, 13, user);
        PrintAt(firmware, 15, 15, kAttrScreen, state->texts.Text(2));
        PrintAt(firmware, 8, 16, kAttrScreen, state->texts.Text(3));
        PrintAt(firmware, 24, 16, kAttrScreen, u":");
        if (gauge.shown) {
            DrawBox(firmware, 6, 17, 69, 3, false, u' ', kAttrScreen);
            drawGauge(firmware, 0, rule.target);
        }
        firmware.SetAttribute(kAttrScreen);
        EditResult result;
        do {
            // The map may change between entries (F2): classes follow the one in use.
            gauge.map = state->keyboard.loaded && maps.selected < maps.count ? maps.maps[maps.selected] : nullptr;
            result = readSecret(firmware, &state->keyboard, 26, 15, out, &gauge);
        } while (result == EditResult::Done && gauge.score < rule.target);
        if (result == EditResult::NoInput)
            return result;
        if (result != EditResult::Done)
            continue;
        Secret confirm;
        result = readSecret(firmware, &state->keyboard, 26, 16, &confirm, &gauge);
        if (result == EditResult::NoInput)
            return result;
        if (result == EditResult::Done && confirm.length == out->length &&
            __builtin_memcmp(confirm.bytes, out->bytes, out->length) == 0)
            return EditResult::Done;
    }
}

void failed(Firmware& firmware, ManagerState* state, int result)
{
    const char16_t* text = result == kLoginUserNotFound       ? state->texts.Text(14)
                           : result == kLoginUserDisabled     ? state->texts.Text(15)
                           : result == kRecoveryNoInformation ? state->texts.Text(23)
                           : result == kRecoveryInvalid       ? kRecoveryInvalidText
                                                              : state->texts.Text(13);
    MessageBox(firmware, text);
    CountFailure(firmware, state);
}

} // namespace

void RecoveryScreen(Firmware& firmware, ManagerState* state)
{
    DrawBox(firmware, 13, 11, 54, 4, false, u' ', kAttrScreen);
    PrintAt(firmware, 15, 12, kAttrScreen, state->texts.Text(1));
    PrintAt(firmware, 15, 13, kAttrScreen, state->texts.Text(2));
    DrawBox(firmware, 3, 15, 75, 5, false, u' ', kAttrScreen);
    PrintAt(firmware, 5, 16, kAttrScreen, state->texts.Text(9));
    PrintAt(firmware, 5, 17, kAttrScreen, state->texts.Text(10));
    const char16_t* last = state->texts.Text(12);
    PrintAt(firmware, 5, 18, kAttrScreen, last[0] == u'#' ? state->texts.Text(11) : last);

    char16_t name[kUserNameLimit + 1];
    std::size_t nameLength = 0;
    firmware.SetAttribute(kAttrScreen);
    // Esc or an empty name goes back to the menu: there is no user without a name to recover.
    if (EditLine(firmware, 26, 12, false, name, kUserNameLimit + 1, &nameLength, &state->keyboard) != EditResult::Done)
        return;
    char name8[kUserNameLimit * 3 + 1];
    name8[Utf16ToUtf8(name, nameLength, reinterpret_cast<std::uint8_t*>(name8), sizeof name8 - 1)] = 0;

    const DiskRecord* disk = SystemDisk(state);
    std::uint8_t user[512];
    const int slot = disk == nullptr ? -1 : FindUserByName(firmware, *disk, name8, user);
    if (slot < 0 || state->handover.block == nullptr) {
        failed(firmware, state, kLoginUserNotFound);
        return;
    }
    {
        // A user without a usable recovery block is told so before being asked for a recovery
        // password, which could open nothing.
        std::uint8_t recovery[512];
        const int linked = ReadRecoveryBlock(firmware, *disk, static_cast<std::uint32_t>(slot), user, recovery);
        disk::wipeBytes(recovery, sizeof recovery);
        if (linked != kLoginSuccess) {
            failed(firmware, state, linked);
            return;
        }
    }
    char index[24];
    Format(index, sizeof index, "Index: %08x", user[ub::kChangeCounter]);
    PrintAsciiAt(firmware, 64, 22, kAttrScreen, index);

    Secret recoveryPassword;
    if (readSecret(firmware, &state->keyboard, 26, 13, &recoveryPassword) != EditResult::Done)
        return;
    static RecoveryLogin login; // 1 KiB of secrets: kept off the firmware's small stack, wiped below
    int result = RecoveryLogIn(firmware, *disk, state->handover.block, name8, recoveryPassword.bytes,
                               recoveryPassword.length, &login);
    PrintAsciiAt(firmware, 64, 22, kAttrScreen, "               ");
    if (result != kLoginSuccess) {
        failed(firmware, state, result);
        return;
    }
    state->failures = 0;

    Secret password;
    if (zxp::loadLe32(login.user + ub::kType) == ub::kTypeSingleSignOn) {
        char generated[17];
        GeneratePassword(firmware, generated);
        disk::copyBytes(password.bytes, generated, 16);
        password.length = 16;
        disk::wipeBytes(generated, sizeof generated);
        HandOverGeneratedPassword(state->handover.block, password.bytes, password.length);
    } else if (newPassword(firmware, state, login.user, &password) != EditResult::Done) {
        disk::wipeBytes(&login, sizeof login);
        return;
    }
    if (login.recovery[ub::kUsesLeft] != ub::kUnlimited) {
        FillRect(firmware, 0, 5, kScreenColumns, 20, u' ', kAttrScreen);
        char line[96];
        const char16_t* text = state->texts.Text(24);
        std::size_t n = 0;
        for (; text[n] != 0 && n < 60; ++n)
            line[n] = static_cast<char>(text[n] < 0x80 ? text[n] : '?');
        Format(line + n, sizeof line - n, " %d", login.recovery[ub::kUsesLeft]);
        PrintAsciiAt(firmware, 25, 14, kAttrScreen, line);
        PrintAt(firmware, 31, 15, kAttrScreen, state->texts.Text(16));
        WaitForAnyKey(firmware);
    }
    result = ReplaceUserPassword(firmware, *disk, state->handover.block, &login, password.bytes, password.length);
    disk::wipeBytes(&login, sizeof login);
    if (result == 2) {
        // A recovery block without its hand-on values cannot make a whole user block: stop for good
        // rather than offer the menu again. The disk key and key material go first, so a warm
        // start cannot pick them up from the block left in low memory.
        MessageBox(firmware, u"Invalid recovery block data");
        InitialiseHandoverBlock(state->handover.block);
        state->stopped = true;
        firmware.Halt();
        return;
    }
    if (result == 1)
        MessageBox(firmware, u"trying to update user not associated with this recovery");
    else if (result != 0)
        MessageBox(firmware, kNewPasswordNotStoredText);
    // The recovery login has been counted and handed over the disk key: the system starts even when
    // the new password could not be stored, or a user on the last use would be locked out for good.
    (void)BootSystem(firmware, state);
}

} // namespace zxp::boot
