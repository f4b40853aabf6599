/*
 * Turns one requested registry change into a write or a delete under HKEY_LOCAL_MACHINE and
 * reduces the outcome to a single result code. A request passes a check of its type and data
 * length, then the check of privilege and key path, and only then is a key opened or created.
 * Registry errors other than a missing key or value on deletion come back through failureCode.
 */
#include "services/service/Adjustments.h"

#include "base/ByteOrder.h"
#include "clients/service/ServiceProtocol.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

namespace zxp::service {
namespace {

std::uint32_t failureCode(win::LSTATUS status)
{
    // Only the low 16 bits of the status survive under the fixed top bits: status 5 becomes
    // 0xE0000005, which stays distinct from the success value 0.
    return 0xE0000000u | (static_cast<std::uint32_t>(status) & 0xFFFF);
}

} // namespace

bool insideClientKey(std::u16string_view subKey)
{
    if (subKey.size() < kClientKey.size() || !platform::equalsNoCase(subKey.substr(0, kClientKey.size()), kClientKey))
        return false;
    std::u16string_view rest = subKey.substr(kClientKey.size());
    if (rest.empty())
        return true;
    if (rest.front() != u'\\')
        return false; // "Software\Zentrox\ClientOther" is another key
    // Every step below names a key: no empty steps, no trailing separator.
    rest.remove_prefix(1);
    for (;;) {
        // At the last step cut is npos, so substr takes the whole rest. For "A\" the first pass
        // removes "A" and its separator, and the second finds an empty step and refuses the path.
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
    // Every value under the client key acts for the whole machine (policy, the enterprise
    // deadlines, automatic encryption, the Shredder switch): none is an ordinary user's to set.
    return privileged && insideClientKey(adjustment.subKey);
}

std::uint32_t applyAdjustment(const Adjustment& adjustment, bool privileged)
{
    // An unknown type or odd string length is reported as out of range even to an unprivileged
    // caller, since this runs before the access check.
    switch (adjustment.type) {
    case kAdjustSz:
    case kAdjustExpandSz:
        if (adjustment.data.size() % 2 != 0)
            return fde::kResultOutOfRange;
        break;
    case kAdjustBinary:
    case kAdjustDword:
    case kAdjustQword:
    case kAdjustDelete:
        break;
    default:
        return fde::kResultOutOfRange;
    }
    if (!adjustmentAllowed(adjustment, privileged))
        return kAccessDenied;

    platform::RegistryKey key;
    win::LSTATUS status = win::ERROR_SUCCESS;
    if (adjustment.type == kAdjustDelete) {
        status = key.open(win::HKEY_LOCAL_MACHINE, adjustment.subKey, win::KEY_READ | win::KEY_SET_VALUE);
        if (status == win::ERROR_FILE_NOT_FOUND)
            return 0; // nothing there to delete
        if (status == win::ERROR_SUCCESS)
            status = key.deleteValue(adjustment.name);
        return status == win::ERROR_SUCCESS || status == win::ERROR_FILE_NOT_FOUND ? 0 : failureCode(status);
    }
    // Deletions have returned by now, so deleting from a missing key never creates it.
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
    // Only the two string types get here, with an even byte count, so each pair is one unit: 41 00
    // 00 00 becomes "A" once the trailing null is dropped.
    default: {
        std::u16string text(adjustment.data.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char16_t>(loadLe16(adjustment.data.data() + 2 * i));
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
