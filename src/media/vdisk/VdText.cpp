/*
 * Converts between the fixed UTF-16 fields and drive roots of the interface and the strings and
 * letters used inside, and supplies a key transform that goes through the token library. Input
 * that does not fit the expected form comes back as nullopt or false. The text functions keep no
 * state.
 */
#include "media/vdisk/VdText.h"

#include <algorithm>

#include "clients/zxpapi/zxpapi.h"
#include "media/vdisk/VdCodes.h"
#include "platform/text/Text.h"

namespace zxp::vdisk {

namespace {

constexpr int kMaxTokens = 64;

} // namespace

std::optional<std::u16string> fieldText(const char16_t* field)
{
    if (field == nullptr)
        return std::nullopt;
    // The search stops at the field's 261 units, so an unterminated field is never read past its
    // end.
    const char16_t* end = std::find(field, field + kTextUnits, u'\0');
    if (end == field + kTextUnits)
        return std::nullopt;
    return std::u16string(field, end);
}

std::optional<std::string> fieldPath(const char16_t* field)
{
    const auto text = fieldText(field);
    if (!text || text->empty())
        return std::nullopt;
    return platform::toUtf8(*text);
}

bool putField(char16_t* field, std::u16string_view text)
{
    // Equality is refused too, because the terminator needs a unit: the longest text is 260.
    if (field == nullptr || text.size() >= kTextUnits)
        return false;
    std::copy(text.begin(), text.end(), field);
    field[text.size()] = u'\0';
    return true;
}

std::optional<char16_t> driveLetter(std::u16string_view root)
{
    if (root.empty())
        return char16_t{0};
    // Accepts two or three units: "e:" and "e:/" both give 'E', while "E" and "E:\x" are refused.
    if (root.size() < 2 || root.size() > 3 || root[1] != u':' ||
        (root.size() == 3 && root[2] != u'\\' && root[2] != u'/'))
        return std::nullopt;
    char16_t letter = root[0];
    if (letter >= u'a' && letter <= u'z')
        letter = static_cast<char16_t>(letter - u'a' + u'A');
    if (letter < u'A' || letter > u'Z')
        return std::nullopt;
    return letter;
}

std::u16string driveRoot(char16_t letter)
{
    if (letter == 0)
        return {};
    return std::u16string{letter, u':', u'\\'};
}

KeyTransform loggedInKeyTransform()
{
    return [](std::uint32_t keyId, std::uint16_t keySubId, const std::uint8_t iv[20], std::uint8_t* data,
              std::uint32_t length) -> std::uint32_t {
        std::uint32_t serial = 0;
        if (Zxp_FindFirstToken(&serial) != 0)
            return codes::KeyNotHeld;
        // Ends after 64 tokens even if the enumeration does not, and also at a serial of 0.
        for (int i = 0; i < kMaxTokens && serial != 0; ++i) {
            // data is both source and destination. A token that is logged out or cannot do the
            // operation is passed over for the next one.
            if (Zxp_IsTokenLoggedIn(serial) == 0 &&
                Zxp_Encrypt(serial, keyId, keySubId, iv, 0, data, length, data, length) == 0)
                return codes::Ok;
            if (Zxp_FindNextToken(&serial) != 0)
                break;
        }
        return codes::KeyNotHeld;
    };
}

} // namespace zxp::vdisk
