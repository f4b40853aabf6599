/*
 * Reads registry text and writes the values it names. ProcessRegistryChange decodes the bytes,
 * cuts them into lines and passes each line to ParseRegistryLine together with one shared
 * RegistryParseState, which carries the current key and a half-read byte list from line to line. A
 * complete value goes to the sink. The parser accepts any subkey under its two roots; the limit to
 * the client's own key is enforced in ApplyRegistryValue, so a sink that writes values has to go
 * through it.
 */
#include "enterprise/client/protocol/RegistryCommand.h"

#include "enterprise/client/protocol/DeployLog.h"
#include "platform/registry/RegistryKey.h"
#include "platform/text/Text.h"

#include <algorithm>

namespace zxp::enterprise {

namespace {

constexpr std::u16string_view kClientKey = u"Software\\Zentrox\\Client";

bool isSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool isHex(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Valid only for characters that isHex accepts. Or-ing 0x20 folds upper case to lower: 'B' is
// 0x42, becomes 0x62, and 0x62 - 0x61 + 10 gives 11.
unsigned hexValue(char16_t c)
{
    return c <= u'9' ? static_cast<unsigned>(c - u'0') : static_cast<unsigned>((c | 0x20) - u'a' + 10);
}

std::u16string_view trimLeft(std::u16string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    return s;
}

std::u16string_view trim(std::u16string_view s)
{
    s = trimLeft(s);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// True for an empty text as well, so callers that need at least one digit must test for that
// themselves.
bool allHex(std::u16string_view s)
{
    return std::all_of(s.begin(), s.end(), isHex);
}

// The byte tokens of a line; a trailing backslash says the list goes on on the next line.
std::uint32_t readByteTokens(std::u16string_view line, RegistryParseState& state, const RegistryValueSink& sink)
{
    line = trim(line);
    bool more = false;
    // The first backslash ends the line's data; whatever follows it is ignored.
    if (const std::size_t slash = line.find(u'\\'); slash != std::u16string_view::npos) {
        more = true;
        line = line.substr(0, slash);
    }
    // Collected apart from the state, so a refused line adds none of its bytes to the value.
    std::vector<std::uint8_t> bytes;
    while (!line.empty()) {
        const std::size_t comma = line.find(u',');
        const std::u16string_view token = trim(line.substr(0, comma));
        line = comma == std::u16string_view::npos ? std::u16string_view() : line.substr(comma + 1);
        // Skipping empty tokens lets the usual comma before a trailing backslash pass: "01,02,\"
        // gives the bytes 01 and 02.
        if (token.empty())
            continue;
        if (!allHex(token))
            return kRegistryBadLine;
        // The limit is per line, not per value: a longer value has to be spread over continued
        // lines.
        if (bytes.size() == kRegistryMaxLineBytes)
            return kRegistryBadLine; // more than a line may carry
        unsigned value = 0;
        // A token of more than two digits keeps its low byte: "1FF" runs through 01 and 1F to FF.
        for (char16_t c : token)
            value = (value * 16 + hexValue(c)) & 0xFF;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    state.data.insert(state.data.end(), bytes.begin(), bytes.end());
    // A line without a backslash completes the value. The sink sees the bytes gathered from all
    // its lines before they are cleared for the next value.
    if (!more) {
        state.continues = false;
        if (sink)
            sink(state);
        state.data.clear();
        state.valuePresent = false;
    }
    return 0;
}

// Clears what an earlier value left behind but keeps root, subkey and name, which the caller has
// already set.
void startValue(RegistryParseState& state, std::uint32_t type)
{
    state.valuePresent = true;
    state.deleteValue = false;
    state.type = type;
    state.number = 0;
    state.data.clear();
}

} // namespace

bool InsideClientKey(std::u16string_view subKey)
{
    if (subKey.size() < kClientKey.size() || !platform::equalsNoCase(subKey.substr(0, kClientKey.size()), kClientKey))
        return false;
    // The character after the prefix must be a separator: "Software\Zentrox\Client\A" passes,
    // "Software\Zentrox\ClientA" does not.
    return subKey.size() == kClientKey.size() || subKey[kClientKey.size()] == u'\\';
}

// The order of the tests matters: a section line first, then the skip for a missing section, then
// a pending byte list, and last a new value line.
std::uint32_t ParseRegistryLine(std::u16string_view line, RegistryParseState& state, const RegistryValueSink& sink)
{
    // While a byte list is pending, a line starting with "[" is not a section; it is read as bytes
    // and refused.
    if (!line.empty() && line.front() == u'[' && !state.continues) {
        std::u16string_view key = line.substr(1);
        key = key.substr(0, key.find(u']'));
        RegistryRoot root = RegistryRoot::None;
        if (key.starts_with(u"HKEY_LOCAL_MACHINE"))
            root = RegistryRoot::LocalMachine;
        else if (key.starts_with(u"HKEY_CURRENT_USER"))
            root = RegistryRoot::CurrentUser;
        // Another root leaves the state alone and falls through: it is skipped if no section was
        // recognised yet, otherwise it is parsed as a value line.
        if (root != RegistryRoot::None) {
            const std::size_t slash = key.find(u'\\');
            const std::u16string_view subKey =
                slash == std::u16string_view::npos ? std::u16string_view() : key.substr(slash + 1);
            if (subKey.size() > kRegistryMaxSubKey)
                return kRegistryBadLine;
            // A new section starts from an empty state, so no name or data of the previous key is
            // carried over.
            state = RegistryParseState{};
            state.root = root;
            state.subKey = subKey;
            return 0;
        }
    }
    // Lines ahead of the first recognised section are skipped without an error, which lets a title
    // line pass.
    if (state.root == RegistryRoot::None)
        return 0;
    if (state.continues)
        return readByteTokens(line, state, sink);

    // The name is the text between the first two quotes, without escapes; an empty name is
    // refused.
    const std::size_t open = line.find(u'"');
    const std::size_t close = open == std::u16string_view::npos ? open : line.find(u'"', open + 1);
    if (close == std::u16string_view::npos || close == open + 1)
        return kRegistryBadLine;
    const std::u16string_view name = line.substr(open + 1, close - open - 1);
    if (name.size() > kRegistryMaxName)
        return kRegistryBadLine;
    state.name = name;
    // The offset counts from the start of the line, so the opening quote must be its first
    // character. For "a"=dword:1 the name has one character and the rest starts at index 3, the
    // equals sign.
    std::u16string_view rest = trimLeft(line.substr(std::min(line.size(), name.size() + 2)));
    if (rest.empty() || rest.front() != u'=')
        return kRegistryBadForm;
    rest = trimLeft(rest.substr(1));

    if (rest.starts_with(u"dword:")) {
        const std::u16string_view digits = trimLeft(rest.substr(6));
        if (!allHex(digits))
            return kRegistryBadForm;
        // The digits are hexadecimal and the number stops at the 32-bit maximum instead of
        // wrapping: 1FFFFFFFF gives FFFFFFFF. No digits at all give 0.
        std::uint64_t number = 0;
        for (char16_t c : digits)
            number = std::min<std::uint64_t>(number * 16 + hexValue(c), 0xFFFFFFFFu);
        startValue(state, 4);
        state.number = static_cast<std::uint32_t>(number);
        // The data repeats the number with the low byte first: 0x12 becomes 12 00 00 00.
        for (int i = 0; i < 4; ++i)
            state.data.push_back(static_cast<std::uint8_t>(state.number >> (8 * i)));
        const std::uint32_t st = sink ? sink(state) : 0;
        // Cleared after delivery, so ApplyRegistryValue ignores the state until another value is
        // complete.
        state.valuePresent = false;
        return st;
    }
    if (rest.starts_with(u"\"")) {
        // A backslash skips the character after it, so an escaped quote does not end the text. The
        // skip may step past the end, which the next test catches.
        std::size_t end = 1;
        while (end < rest.size() && rest[end] != u'"')
            end += rest[end] == u'\\' ? 2 : 1;
        if (end >= rest.size())
            return kRegistryBadForm;
        std::u16string text;
        const std::u16string_view raw = rest.substr(1, end - 1);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Only an escaped backslash or quote loses its backslash; in any other pair both
            // characters stay.
            if (raw[i] == u'\\' && i + 1 < raw.size() && (raw[i + 1] == u'\\' || raw[i + 1] == u'"')) {
                text += raw[++i];
                continue;
            }
            text += raw[i];
        }
        startValue(state, 1);
        // Stored as UTF-16 with the low byte first and a closing NUL: "ab" becomes 61 00 62 00 00
        // 00.
        for (char16_t c : text) {
            state.data.push_back(static_cast<std::uint8_t>(c));
            state.data.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        state.data.insert(state.data.end(), {0, 0});
        const std::uint32_t st = sink ? sink(state) : 0;
        state.valuePresent = false;
        return st;
    }
    struct HexForm
    {
        std::u16string_view prefix;
        std::uint32_t type;
        const char16_t* logLine;
    };
    for (const HexForm& form :
         {HexForm{u"hex(2):", 2, u"Special wchar string as hex (REG_EXPAND_SZ) : %s\n"},
          HexForm{u"hex(1):", 1, u"Special wchar string as hex (REG_SZ) : %s\n"}, HexForm{u"hex:", 3, nullptr}}) {
        if (!rest.starts_with(form.prefix))
            continue;
        const std::u16string_view list = rest.substr(form.prefix.size());
        if (form.logLine != nullptr)
            LogPrintf(form.logLine, std::u16string(list).c_str());
        startValue(state, form.type);
        // Set before the first line is read; readByteTokens clears it again when that line has no
        // trailing backslash.
        state.continues = true;
        return readByteTokens(list, state, sink);
    }
    if (rest.starts_with(u"-")) {
        startValue(state, 0);
        state.deleteValue = true;
        const std::uint32_t st = sink ? sink(state) : 0;
        state.valuePresent = false;
        return st;
    }
    return kRegistryBadForm;
}

std::uint32_t ProcessRegistryChange(std::span<const std::uint8_t> bytes, const RegistryValueSink& sink)
{
    std::u16string text;
    // Needs at least one byte after the mark. In the loop below, an odd last byte is dropped.
    if (bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
    } else {
        text = platform::toUtf16Lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    RegistryParseState state;
    std::u16string_view rest(text);
    while (!rest.empty()) {
        const std::size_t cr = rest.find(u'\r');
        std::u16string_view line = rest.substr(0, cr);
        rest = cr == std::u16string_view::npos ? std::u16string_view() : rest.substr(cr + 1);
        if (!rest.empty() && rest.front() == u'\n')
            rest.remove_prefix(1);
        line = line.substr(0, line.find(u'\0'));
        if (line.empty())
            continue;
        // Values from earlier lines have already gone to the sink, and nothing takes them back
        // when a later line is refused.
        if (const std::uint32_t st = ParseRegistryLine(line, state, sink); st != 0)
            return st;
    }
    return 0;
}

std::uint32_t ApplyRegistryValue(const RegistryParseState& state,
                                 const std::function<void(const MachineRegistryValue&)>& machine)
{
    if (state.root == RegistryRoot::None || !state.valuePresent)
        return 0;
    // Checked for both roots, before anything is written or handed to the callback. The refusal
    // returns 0, so the remaining lines are still processed.
    if (!InsideClientKey(state.subKey)) {
        LogPrintf(u"Trying to write outside allowed registry key : %s\n", state.subKey.c_str());
        return 0;
    }
    if (state.root == RegistryRoot::LocalMachine) {
        MachineRegistryValue value;
        value.subKey = state.subKey;
        value.name = state.name;
        value.type = state.deleteValue ? kRegistryDelete : state.type;
        value.number = state.type == 4 ? state.number : 0;
        value.data = state.data;
        // Texts count characters; binary data counts its bytes, so nothing of it is lost.
        value.count =
            static_cast<std::uint32_t>(state.type == 1 || state.type == 2 ? state.data.size() / 2 : state.data.size());
        if (machine)
            machine(value);
        return 0;
    }
    platform::RegistryKey key;
    if (key.create(win::HKEY_CURRENT_USER, state.subKey, win::KEY_READ | win::KEY_WRITE) != win::ERROR_SUCCESS)
        return 0;
    win::LSTATUS st = win::ERROR_SUCCESS;
    // Deletes are tested first because their type is 0, which would otherwise end in the last
    // branch.
    if (state.deleteValue) {
        st = key.deleteValue(state.name);
    } else if (state.type == 1) {
        std::u16string text;
        for (std::size_t i = 0; i + 1 < state.data.size(); i += 2)
            text += static_cast<char16_t>(state.data[i] | state.data[i + 1] << 8);
        // The data includes the closing NUL, so the text is cut at the first one. Empty data, as a
        // hex(1) list without bytes gives, is not written but logged as a failure.
        text = text.substr(0, text.find(u'\0'));
        st = state.data.empty() ? static_cast<win::LSTATUS>(13) : key.writeString(state.name, text);
    } else if (state.type == 3) {
        st = key.writeBinary(state.name, state.data);
    } else if (state.type == 4) {
        st = key.writeDword(state.name, state.number);
    } else {
        return 0;
    }
    if (st != win::ERROR_SUCCESS)
        LogPrintf(u"Failed registry operation on %s\\%s - Result = %08X\n", state.subKey.c_str(), state.name.c_str(),
                  static_cast<unsigned>(st));
    return 0;
}

} // namespace zxp::enterprise
