/*
 * Decides whether a requested registry change under HKEY_LOCAL_MACHINE may be made, and makes it.
 * A request passes three gates in order: a known value type, a key inside the client's own tree,
 * and, for callers without privilege, a match in a fixed table. Only then is the registry touched.
 * No state is kept between calls, and the outcome is 0 or an error code.
 */
#include "outside/service/Adjustments.h"

#include <array>

#include "outside/service/ServiceProtocol.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::service {
namespace {

constexpr std::u16string_view kShredderKey = u"Software\\Zentrox\\Client\\Zentrox+ Shredder";
constexpr std::u16string_view kPolicyKey = u"Software\\Zentrox\\Client\\Policy";
constexpr std::u16string_view kCentralKey = u"Software\\Zentrox\\Client\\CentralCtrl";

// What the suite's programs that run as the user write: the automatic-encryption outcome (and
// only the clearing of its request), the desktop shredder switch, the updater limits the
// enterprise server sets, and the enterprise client's communication deadlines.
constexpr std::array<AllowedValue, 11> kAllowed = {{
    {kClientKey, u"AutoFDE", kAdjustDword, std::nullopt},
    {kClientKey, u"AutoEncrypt", kAdjustDword, 0},
    {kShredderKey, u"DisableDesktopShredder", kAdjustDword, std::nullopt},
    {kPolicyKey, u"AllowUpdater", kAdjustDword, std::nullopt},
    {kPolicyKey, u"UpdaterMaxInstallVersion", kAdjustDword, std::nullopt},
    {kPolicyKey, u"UpdaterMaxInstallBugFix", kAdjustDword, std::nullopt},
    {kPolicyKey, u"UpdaterMaxInstallBuild", kAdjustDword, std::nullopt},
    {kPolicyKey, u"MaxPostpone_Mins", kAdjustDword, std::nullopt},
    {kPolicyKey, u"UpdaterPeriod_Mins", kAdjustDword, std::nullopt},
    {kCentralKey, u"CommsTimeout", kAdjustQword, std::nullopt},
    {kCentralKey, u"CommsTimeoutWarn", kAdjustQword, std::nullopt},
}};

// Keeps the low 16 bits of the status under a fixed failure prefix: status 5 becomes 0xE0000005.
std::uint32_t failureCode(win::LSTATUS status)
{
    return 0xE0000000u | (static_cast<std::uint32_t>(status) & 0xFFFF);
}

} // namespace

std::span<const AllowedValue> allowedValues()
{
    return kAllowed;
}

bool insideClientKey(std::u16string_view subKey)
{
    // The prefix is compared without regard to case. What follows it must be nothing or a
    // separator, which the next checks settle.
    if (subKey.size() < kClientKey.size() || !platform::equalsNoCase(subKey.substr(0, kClientKey.size()), kClientKey))
        return false;
    std::u16string_view rest = subKey.substr(kClientKey.size());
    if (rest.empty())
        return true;
    if (rest.front() != u'\\')
        return false; // "Software\Zentrox\ClientOther" is another key
    // Every step below names a key: no empty steps, no trailing separator.
    rest.remove_prefix(1);
    // Takes one step per round. With "A\" the first round removes "A\", the second finds an empty
    // step and refuses; "A\\B" fails the same way at its second step.
    for (;;) {
        const std::size_t cut = rest.find(u'\\');
        if (rest.substr(0, cut).empty())
            return false;
        if (cut == std::u16string_view::npos)
            return true;
        rest.remove_prefix(cut + 1);
    }
}

bool adjustmentAllowed(const Adjustment& adjustment, bool privileged)
{
    // This comes before the privilege check, so that even a privileged caller cannot leave the
    // client's tree.
    if (!insideClientKey(adjustment.subKey))
        return false;
    if (privileged)
        return true;
    for (const AllowedValue& allowed : kAllowed) {
        if (!platform::equalsNoCase(adjustment.subKey, allowed.subKey) ||
            !platform::equalsNoCase(adjustment.name, allowed.name))
            continue;
        // An entry tied to one value may not be deleted either: an unprivileged caller can set
        // AutoEncrypt to 0 but cannot remove it.
        if (adjustment.type == kAdjustDelete)
            return !allowed.onlyValue.has_value();
        if (adjustment.type != allowed.type)
            return false;
        // Only the low 32 bits of a DWORD are written later, so only they are compared:
        // 0x100000000 counts as 0 here and is stored as 0.
        const std::uint64_t value =
            adjustment.type == kAdjustDword ? (adjustment.integer & 0xFFFFFFFFu) : adjustment.integer;
        return !allowed.onlyValue || *allowed.onlyValue == value;
    }
    return false;
}

std::uint32_t applyAdjustment(const Adjustment& adjustment, bool privileged)
{
    switch (adjustment.type) {
    case kAdjustSz:
    case kAdjustExpandSz:
        // Strings arrive as UTF-16 in bytes, two per unit, so an odd length cannot be a string.
        if (adjustment.data.size() % 2 != 0)
            return kInvalidParameter;
        break;
    case kAdjustBinary:
    case kAdjustDword:
    case kAdjustQword:
    case kAdjustDelete:
        break;
    default:
        return kInvalidParameter;
    }
    if (!adjustmentAllowed(adjustment, privileged))
        return kAccessDenied;

    platform::RegistryKey key;
    win::LSTATUS status = win::ERROR_SUCCESS;
    if (adjustment.type == kAdjustDelete) {
        // Opens without creating, so deleting from a missing key leaves no empty key behind. A
        // missing value also counts as success, which makes a repeated delete harmless.
        status = key.open(win::HKEY_LOCAL_MACHINE, adjustment.subKey, win::KEY_READ | win::KEY_SET_VALUE);
        if (status == win::ERROR_FILE_NOT_FOUND)
            return 0; // nothing there to delete
        if (status == win::ERROR_SUCCESS)
            status = key.deleteValue(adjustment.name);
        return status == win::ERROR_SUCCESS || status == win::ERROR_FILE_NOT_FOUND ? 0 : failureCode(status);
    }
    status = key.create(win::HKEY_LOCAL_MACHINE, adjustment.subKey);
    if (status != win::ERROR_SUCCESS)
        return failureCode(status);
    switch (adjustment.type) {
    case kAdjustDword:
        status = key.writeDword(adjustment.name, static_cast<std::uint32_t>(adjustment.integer));
        break;
    case kAdjustQword:
        status = key.writeQword(adjustment.name, adjustment.integer);
        break;
    case kAdjustBinary:
        status = key.writeBinary(adjustment.name, adjustment.data);
        break;
    // Only the two string types get here: the first switch refused unknown types and deletion has
    // returned.
    default: {
        std::u16string text(adjustment.data.size() / 2, u'\0');
        // The low byte comes first: 0x41 0x00 becomes u'A'.
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(adjustment.data[2 * i] | adjustment.data[2 * i + 1] << 8);
        // A terminator the caller counted is not part of the text.
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        status = key.writeString(adjustment.name, text, adjustment.type);
        break;
    }
    }
    return status == win::ERROR_SUCCESS ? 0 : failureCode(status);
}

} // namespace zxp::service
