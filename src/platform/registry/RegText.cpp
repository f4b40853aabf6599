#include "platform/registry/RegText.h"
#include "base/ByteOrder.h"
#include "base/HexDigits.h"
#include "platform/file/AtomicFile.h"

#include "platform/registry/RegistryInternal.h"
#include "platform/text/Text.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zxp::platform {

using namespace win;
using namespace registry;

namespace {

// A name with a line break in it cannot be written as text: export refuses such a hive, and import
// refuses such a name so that every hive it makes can be exported again.
bool hasLineBreak(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::size_t kWrapColumn = 77;
constexpr std::uintmax_t kMaxFileSize = 256u << 20;

void appendHexByte(std::string& out, std::uint8_t b)
{
    out.push_back(zxp::hexDigitChar(b >> 4u));
    out.push_back(zxp::hexDigitChar(b));
}

std::string hexNumber(std::uint32_t v, int width)
{
    std::string s;
    for (int shift = 28; shift >= 0; shift -= 4)
        s.push_back(zxp::hexDigitChar(v >> shift));
    std::size_t first = s.find_first_not_of('0');
    std::size_t keep =
        std::max<std::size_t>(static_cast<std::size_t>(width), first == std::string::npos ? 1 : 8 - first);
    return s.substr(8 - keep);
}

bool needsHexForm(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

std::string quotedText(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// The text of a REG_SZ whose bytes are exactly one terminated UTF-16 string without control
// characters; anything else goes out as hex so that its bytes come back unchanged.
std::optional<std::string> plainString(const std::vector<std::uint8_t>& data)
{
    if (data.size() < 2 || data.size() % 2 != 0)
        return std::nullopt;
    std::u16string s(data.size() / 2, u'\0');
    std::memcpy(s.data(), data.data(), data.size());
    if (s.back() != u'\0')
        return std::nullopt;
    s.pop_back();
    if (s.find(u'\0') != std::u16string::npos)
        return std::nullopt;
    auto utf8 = toUtf8(s);
    if (!utf8 || needsHexForm(*utf8))
        return std::nullopt;
    return utf8;
}

void appendValue(std::string& out, const ValueRow& v)
{
    std::string line = v.name.empty() ? "@" : quotedText(v.name);
    line.push_back('=');
    if (v.type == REG_SZ) {
        if (auto s = plainString(v.data)) {
            out += line + quotedText(*s) + "\n";
            return;
        }
    }
    if (v.type == REG_DWORD && v.data.size() == 4) {
        const std::uint32_t d = loadLe32(v.data.data());
        out += line + "dword:" + hexNumber(d, 8) + "\n";
        return;
    }
    line += v.type == REG_BINARY ? std::string("hex:") : "hex(" + hexNumber(v.type, 1) + "):";
    std::size_t column = line.size();
    for (std::size_t i = 0; i < v.data.size(); ++i) {
        const std::size_t width = i + 1 < v.data.size() ? 3 : 2;
        if (column + width > kWrapColumn && column > 2) {
            line += "\\\n  ";
            column = 2;
        }
        appendHexByte(line, v.data[i]);
        if (i + 1 < v.data.size())
            line.push_back(',');
        column += width;
    }
    out += line + "\n";
}

// Writes the key and everything below it, keys in the order Windows lists them. The walk keeps its
// own stack: a hive may come from anywhere, and one nested deeper than any registry call could make
// it (or looping back on itself) is refused as corrupt instead of exhausting the thread's stack.
LSTATUS exportKey(Hive::Txn& txn, std::int64_t id, std::string display, std::size_t depth, std::string& out)
{
    struct Pending
    {
        std::int64_t id;
        std::string display;
        std::size_t depth;
    };
    std::vector<Pending> stack;
    stack.push_back({id, std::move(display), depth});
    while (!stack.empty()) {
        Pending key = std::move(stack.back());
        stack.pop_back();
        if (key.depth > kMaxKeyDepth)
            return ERROR_REGISTRY_CORRUPT;
        if (hasLineBreak(key.display))
            return ERROR_INVALID_DATA;
        out += "[" + key.display + "]\n";
        std::vector<ValueRow> values;
        std::vector<ChildRow> children;
        LSTATUS st;
        if ((st = txn.values(key.id, values)) != ERROR_SUCCESS ||
            (st = txn.children(key.id, children)) != ERROR_SUCCESS)
            return st;
        for (const auto& v : values) {
            if (hasLineBreak(v.name))
                return ERROR_INVALID_DATA;
            appendValue(out, v);
        }
        out.push_back('\n');
        for (auto c = children.rbegin(); c != children.rend(); ++c)
            stack.push_back({c->id, key.display + "\\" + c->name, key.depth + 1});
    }
    return ERROR_SUCCESS;
}

// ---- import ------------------------------------------------------------------------------------

struct Op
{
    enum Kind
    {
        CreateKey,
        DeleteKey,
        SetValue,
        DeleteValue,
    } kind;
    HiveKind hive;
    std::vector<PathPart> path;
    PathPart name;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    std::size_t line = 0;
};

struct Parser
{
    std::vector<Op> ops;
    RegTextError error;

    bool fail(std::size_t line, std::string message)
    {
        error = {line, std::move(message)};
        return false;
    }

    static std::string_view trim(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
            s.remove_suffix(1);
        return s;
    }

    // Reads a quoted string at the front of s; leaves s after the closing quote.
    static bool readQuoted(std::string_view& s, std::string& out)
    {
        if (s.empty() || s.front() != '"')
            return false;
        out.clear();
        for (std::size_t i = 1; i < s.size(); ++i) {
            char c = s[i];
            if (c == '"') {
                s.remove_prefix(i + 1);
                return true;
            }
            if (c == '\\') {
                if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"'))
                    return false;
                c = s[++i];
            }
            out.push_back(c);
        }
        return false;
    }

    static bool readHexNumber(std::string_view s, std::uint32_t& v)
    {
        if (s.empty() || s.size() > 8)
            return false;
        v = 0;
        for (char c : s) {
            int d = zxp::hexDigitValue(c);
            if (d < 0)
                return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
        }
        return true;
    }

    static bool readHexBytes(std::string_view s, std::vector<std::uint8_t>& out)
    {
        s = trim(s);
        if (s.empty())
            return true;
        for (;;) {
            auto comma = s.find(',');
            std::string_view item = trim(s.substr(0, comma));
            std::uint32_t v = 0;
            if (item.size() > 2 || !readHexNumber(item, v))
                return false;
            out.push_back(static_cast<std::uint8_t>(v));
            if (comma == std::string_view::npos)
                return true;
            s.remove_prefix(comma + 1);
        }
    }

    bool keyPath(std::string_view text, std::size_t line, HiveKind& hive, std::vector<PathPart>& parts)
    {
        auto slash = text.find('\\');
        std::string_view root = text.substr(0, slash);
        if (equalsNoCase(root, "HKEY_LOCAL_MACHINE"))
            hive = HiveKind::Machine;
        else if (equalsNoCase(root, "HKEY_CURRENT_USER"))
            hive = HiveKind::User;
        else
            return fail(line, "unknown root key \"" + std::string(root) + "\"");
        std::string_view rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        if (slash != std::string_view::npos && rest.empty())
            return fail(line, "empty key name");
        if (hasLineBreak(rest))
            return fail(line, "a key name cannot hold a line break");
        auto utf16 = toUtf16(rest);
        if (!utf16)
            return fail(line, "key path is not valid UTF-8");
        if (splitPath(*utf16, parts) != ERROR_SUCCESS)
            return fail(line, "invalid key path");
        return true;
    }

    bool valueData(std::string_view s, std::size_t line, Op& op)
    {
        s = trim(s);
        if (s == "-") {
            op.kind = Op::DeleteValue;
            return true;
        }
        op.kind = Op::SetValue;
        if (!s.empty() && s.front() == '"') {
            std::string text;
            if (!readQuoted(s, text) || !trim(s).empty())
                return fail(line, "malformed string value");
            auto utf16 = toUtf16(text);
            if (!utf16)
                return fail(line, "string value is not valid UTF-8");
            utf16->push_back(u'\0');
            op.type = REG_SZ;
            op.data.resize(utf16->size() * 2);
            std::memcpy(op.data.data(), utf16->data(), op.data.size());
            return true;
        }
        auto lower = [](std::string_view t) {
            std::string l(t);
            for (auto& c : l)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            return l;
        };
        if (lower(s.substr(0, 6)) == "dword:") {
            std::uint32_t v = 0;
            if (!readHexNumber(trim(s.substr(6)), v))
                return fail(line, "malformed dword value");
            op.type = REG_DWORD;
            op.data.resize(4);
            storeLe32(op.data.data(), v);
            return true;
        }
        if (lower(s.substr(0, 3)) == "hex") {
            s.remove_prefix(3);
            op.type = REG_BINARY;
            if (!s.empty() && s.front() == '(') {
                auto close = s.find(')');
                if (close == std::string_view::npos || !readHexNumber(s.substr(1, close - 1), op.type))
                    return fail(line, "malformed hex value type");
                s.remove_prefix(close + 1);
            }
            if (s.empty() || s.front() != ':' || !readHexBytes(s.substr(1), op.data))
                return fail(line, "malformed hex value");
            return true;
        }
        return fail(line, "unknown value format");
    }

    bool parse(std::string_view text)
    {
        if (text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        std::size_t lineNo = 0;
        bool sawHeader = false;
        bool haveKey = false, keyDeleted = false;
        HiveKind keyHive = HiveKind::User;
        std::vector<PathPart> keyParts;
        while (!text.empty()) {
            // One logical line: a line that ends in a backslash goes on in the next one.
            std::size_t first = lineNo + 1;
            std::string logical;
            for (;;) {
                auto nl = text.find('\n');
                std::string_view raw = text.substr(0, nl);
                text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
                ++lineNo;
                std::string_view t = trim(raw);
                const bool goesOn =
                    !t.empty() && t.back() == '\\' && (t.front() == '"' || t.front() == '@' || !logical.empty());
                if (goesOn) {
                    t.remove_suffix(1);
                    logical += t;
                    if (!text.empty())
                        continue;
                    return fail(lineNo, "the value goes on past the end of the text");
                }
                logical += t;
                break;
            }
            std::string_view l = logical;
            if (l.empty() || l.front() == ';')
                continue;
            if (!sawHeader) {
                if (l != kHeader)
                    return fail(first, "not a registry text file (expected \"" + std::string(kHeader) + "\")");
                sawHeader = true;
                continue;
            }
            if (l.front() == '[') {
                if (l.back() != ']' || l.size() < 3)
                    return fail(first, "malformed key line");
                l = l.substr(1, l.size() - 2);
                keyDeleted = l.front() == '-';
                if (keyDeleted)
                    l.remove_prefix(1);
                Op op{keyDeleted ? Op::DeleteKey : Op::CreateKey, HiveKind::User, {}, {}, 0, {}, first};
                if (!keyPath(l, first, op.hive, op.path))
                    return false;
                if (keyDeleted && op.path.empty())
                    return fail(first, "a root key cannot be deleted");
                keyHive = op.hive;
                keyParts = op.path;
                haveKey = true;
                ops.push_back(std::move(op));
                continue;
            }
            if (l.front() == '"' || l.front() == '@') {
                if (!haveKey)
                    return fail(first, "value outside of a key");
                if (keyDeleted)
                    return fail(first, "value under a deleted key");
                Op op{Op::SetValue, keyHive, keyParts, {}, 0, {}, first};
                std::string name;
                if (l.front() == '@') {
                    l.remove_prefix(1);
                } else if (!readQuoted(l, name)) {
                    return fail(first, "malformed value name");
                } else if (hasLineBreak(name)) {
                    return fail(first, "a value name cannot hold a line break");
                }
                auto utf16 = toUtf16(name);
                if (!utf16 || valueNameParts(*utf16, op.name) != ERROR_SUCCESS)
                    return fail(first, "invalid value name");
                l = trim(l);
                if (l.empty() || l.front() != '=')
                    return fail(first, "expected '=' after the value name");
                if (!valueData(l.substr(1), first, op))
                    return false;
                ops.push_back(std::move(op));
                continue;
            }
            return fail(first, "unrecognised line");
        }
        if (!sawHeader)
            return fail(lineNo == 0 ? 1 : lineNo, "not a registry text file (no header)");
        return true;
    }
};

LSTATUS applyToHive(Hive& hive, const std::vector<Op>& ops, HiveKind kind, RegTextError& error)
{
    Hive::Txn txn(hive, true);
    if (LSTATUS st = txn.status(); st != ERROR_SUCCESS) {
        error = {0, "the hive refused the write"};
        return st;
    }
    const std::uint64_t now = fileTimeNow();
    std::int64_t key = kRootKeyId;
    std::string keyPath;
    for (const Op& op : ops) {
        if (op.hive != kind)
            continue;
        LSTATUS st = ERROR_SUCCESS;
        switch (op.kind) {
        case Op::CreateKey: {
            bool created = false;
            st = createPath(txn, kRootKeyId, "", op.path, now, key, created);
            keyPath.clear();
            for (const auto& p : op.path)
                keyPath = joinPath(keyPath, p.fold);
            break;
        }
        case Op::DeleteKey: {
            std::int64_t parent = kRootKeyId, id = 0;
            std::vector<PathPart> above(op.path.begin(), op.path.end() - 1);
            std::string parentPath;
            for (const auto& p : above)
                parentPath = joinPath(parentPath, p.fold);
            st = walkPath(txn, kRootKeyId, above, parent);
            if (st == ERROR_SUCCESS)
                st = txn.findChild(parent, op.path.back().fold, id);
            if (st == ERROR_SUCCESS)
                st = deleteTree(txn, id, joinPath(parentPath, op.path.back().fold), parent, parentPath, now);
            else if (st == ERROR_FILE_NOT_FOUND)
                st = ERROR_SUCCESS;
            break;
        }
        case Op::SetValue:
            st = setValue(txn, key, keyPath, op.name, op.type, op.data.data(), op.data.size(), now);
            break;
        case Op::DeleteValue:
            st = deleteValue(txn, key, keyPath, op.name, now);
            if (st == ERROR_FILE_NOT_FOUND)
                st = ERROR_SUCCESS;
            break;
        }
        if (st != ERROR_SUCCESS) {
            error = {op.line, "the change could not be made"};
            return st;
        }
    }
    LSTATUS st = txn.commit();
    if (st != ERROR_SUCCESS)
        error = {0, "the hive refused the write"};
    return st;
}

} // namespace

LSTATUS exportRegText(HKEY key, const char16_t* subKey, std::string& text)
{
    KeyRef base;
    std::vector<PathPart> parts;
    LSTATUS st = resolveKey(key, base);
    if (st != ERROR_SUCCESS || (st = splitPath(subKey == nullptr ? std::u16string_view() : std::u16string_view(subKey),
                                               parts)) != ERROR_SUCCESS)
        return st;
    if ((base.access & KEY_QUERY_VALUE) == 0 || (base.access & KEY_ENUMERATE_SUB_KEYS) == 0)
        return ERROR_ACCESS_DENIED;
    Hive::Txn txn(*base.hive, false);
    std::int64_t id = 0;
    if ((st = walkPath(txn, base.id, parts, id)) != ERROR_SUCCESS) {
        if (st == ERROR_FILE_NOT_FOUND && base.id != kRootKeyId) {
            bool exists = true;
            if (txn.keyExists(base.id, exists) == ERROR_SUCCESS && !exists)
                st = ERROR_KEY_DELETED;
        }
        return st;
    }
    // The path as written, from the key up to the root.
    std::vector<std::string> names;
    for (std::int64_t at = id; at != kRootKeyId;) {
        if (names.size() > kMaxKeyDepth)
            return ERROR_REGISTRY_CORRUPT;
        std::string name;
        if ((st = txn.keyParent(at, at, name)) != ERROR_SUCCESS)
            return st;
        names.push_back(std::move(name));
    }
    std::string display = rootName(base.hive->kind());
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        display += "\\" + *it;
    std::string out = std::string(kHeader) + "\n\n";
    if ((st = exportKey(txn, id, std::move(display), names.size(), out)) != ERROR_SUCCESS)
        return st;
    text = std::move(out);
    return ERROR_SUCCESS;
}

LSTATUS importRegText(std::string_view text, RegTextError* error)
{
    Parser parser;
    RegTextError scratch;
    RegTextError& err = error != nullptr ? *error : scratch;
    err = {};
    if (!parser.parse(text)) {
        err = parser.error;
        return ERROR_INVALID_DATA;
    }
    // Every hive the text touches must take the write before any of them is changed.
    std::shared_ptr<Hive> hives[2];
    for (const Op& op : parser.ops) {
        auto& hive = hives[op.hive == HiveKind::User ? 0 : 1];
        if (hive != nullptr)
            continue;
        LSTATUS st = rootHive(op.hive == HiveKind::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, hive);
        if (st == ERROR_SUCCESS && !hive->writable())
            st = ERROR_ACCESS_DENIED;
        if (st != ERROR_SUCCESS) {
            err = {op.line, std::string(rootName(op.hive)) + " cannot be written"};
            return st;
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (hives[i] == nullptr)
            continue;
        if (LSTATUS st = applyToHive(*hives[i], parser.ops, i == 0 ? HiveKind::User : HiveKind::Machine, err);
            st != ERROR_SUCCESS)
            return st;
    }
    return ERROR_SUCCESS;
}

LSTATUS exportRegFile(HKEY key, const char16_t* subKey, const std::filesystem::path& file)
{
    std::string text;
    LSTATUS st = exportRegText(key, subKey, text);
    if (st != ERROR_SUCCESS)
        return st;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return zxp::replaceFileAtomically(file, bytes, {}, 0644) ? ERROR_CANTWRITE : ERROR_SUCCESS;
}

LSTATUS importRegFile(const std::filesystem::path& file, RegTextError* error)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(file, ec);
    if (ec)
        return ERROR_FILE_NOT_FOUND;
    if (size > kMaxFileSize)
        return ERROR_INVALID_DATA;
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
        return ERROR_CANTREAD;
    return importRegText(text, error);
}

} // namespace zxp::platform
