// Elements and attributes: lookup, change, query and the writer.
#include "enterprise/client/xml/XmlDocument.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zxp::enterprise::xml {

namespace {

// A start tag's name ends at any of these.
std::string_view cutName(std::string_view name)
{
    const std::size_t end = name.find_first_of(" \t/>\"");
    return end == std::string_view::npos ? name : name.substr(0, end);
}

void trimTrailingSpaces(std::string& s)
{
    // Spaces alone are dropped; a trailing tab or line break stays.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

// The leading number of a decimal text as strtoll reads it (0 when none).
std::int64_t leadingNumber(const std::string& text, int base)
{
    errno = 0;
    // Out of range text clamps to the nearest 64-bit limit. Base 0 lets the prefix choose the
    // base: "0x10" gives 16 and "010" gives 8.
    return std::strtoll(text.c_str(), nullptr, base);
}

// strtol returns 0 both for "0" and for text with no number, so a leading '0' tells the two apart.
// "5abc" reads as 5 and "0" as 0, while "" and "abc" fail. The value is written even on failure.
bool readsAsInteger(const std::string& text, std::int32_t& value)
{
    value = static_cast<std::int32_t>(std::strtol(text.c_str(), nullptr, 10));
    return value != 0 || (!text.empty() && text[0] == '0');
}

void tabs(std::string& out, std::size_t n)
{
    out.append(n, '\t');
}

} // namespace

// The name and value are stored as given, so the caller must already have escaped them, as
// AddAttribute does. Trimming the name lets a lookup by the bare name find it.
CXmlAttribute::CXmlAttribute(CXmlElement* owner, std::string name, std::string value)
    : m_owner(owner), m_name(std::move(name)), m_value(std::move(value))
{
    trimTrailingSpaces(m_name);
}

// Returns the length of the stored form, not of the argument: "<" set with raw false is kept as
// "&lt;" and gives 4.
std::size_t CXmlAttribute::SetValue(std::string_view text, bool raw)
{
    m_value = raw ? std::string(text) : XmlEscape(text);
    return m_value.size();
}

// Trimming comes last, so the length returned is that of the name as lookups will see it.
std::size_t CXmlAttribute::SetName(std::string_view text, bool raw)
{
    m_name = raw ? std::string(text) : XmlEscape(text);
    trimTrailingSpaces(m_name);
    return m_name.size();
}

// The text is read as 64 bits and then cut to the low 32, so "4294967297" gives 1 rather than a
// clamped limit.
std::int32_t CXmlAttribute::GetInt() const
{
    return static_cast<std::int32_t>(leadingNumber(GetValue(), 10));
}

// strtoull accepts a minus sign and wraps, so "-1" gives 4294967295.
std::uint32_t CXmlAttribute::GetUnsigned() const
{
    return static_cast<std::uint32_t>(std::strtoull(GetValue().c_str(), nullptr, 10));
}

// Base 0 is used here, so hexadecimal and octal prefixes count, unlike in the other getters, which
// read decimal.
std::int64_t CXmlAttribute::GetInt64() const
{
    return leadingNumber(GetValue(), 0);
}

std::uint64_t CXmlAttribute::GetUnsigned64() const
{
    return std::strtoull(GetValue().c_str(), nullptr, 10);
}

// Digits need no escaping, so the number goes straight into the stored form.
void CXmlAttribute::SetUnsigned(std::uint32_t value)
{
    m_value = std::to_string(value);
}

void CXmlAttribute::SetUnsigned64(std::uint64_t value)
{
    m_value = std::to_string(value);
}

// The cut must come before the escape. "a>b" becomes "a"; escaped first it would be "a&gt;b", and
// the '>' that ends the name would no longer be found. The parent is only recorded here;
// AdoptChild is what puts the element in the parent's list.
CXmlElement::CXmlElement(CXmlElement* parent, std::string_view name)
    : m_parent(parent), m_name(XmlEscape(cutName(name)))
{}

// Children are owned through unique_ptr, so the whole subtree goes with the element, and pointers
// into it from FindChild or Query become invalid.
CXmlElement::~CXmlElement() = default;

// Looks at direct children only and returns the first in order whose decoded name matches exactly,
// case included.
CXmlElement* CXmlElement::FindChild(std::string_view name, bool create)
{
    for (const auto& child : m_children)
        if (child->GetName() == name)
            return child.get();
    return create ? AddChild(name) : nullptr;
}

CXmlElement* CXmlElement::AddChild(std::string_view name)
{
    return AdoptChild(std::make_unique<CXmlElement>(this, name));
}

// Takes ownership and sets the parent link that GetPath climbs. The child must not be null. The
// returned pointer stays good when the list grows, because the vector moves the owning pointers
// and not the elements.
CXmlElement* CXmlElement::AdoptChild(std::unique_ptr<CXmlElement> child)
{
    child->m_parent = this;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

// An index past the end changes nothing. Later children move down by one, but the positions held
// by texts, comments and CDATA sections are not adjusted, so those after the gap now fall one
// child later. Returns the number of children left.
std::size_t CXmlElement::RemoveChild(std::size_t index)
{
    if (index < m_children.size())
        m_children.erase(m_children.begin() + static_cast<std::ptrdiff_t>(index));
    return m_children.size();
}

void CXmlElement::RemoveAllChildren()
{
    m_children.clear();
}

// The fallback matters only when the attribute is created; an existing one is returned with its
// value untouched. Without a fallback the new value is empty.
CXmlAttribute* CXmlElement::FindAttribute(std::string_view name, bool create, std::optional<std::string_view> fallback)
{
    for (const auto& attribute : m_attributes)
        if (attribute->GetName() == name)
            return attribute.get();
    if (!create)
        return nullptr;
    // AddAttribute appends, so the new attribute is the last one.
    AddAttribute(name, fallback.value_or(std::string_view{}));
    return m_attributes.back().get();
}

std::size_t CXmlElement::AddAttribute(std::string_view name, std::string_view value)
{
    return AddRawAttribute(XmlEscape(name), XmlEscape(value));
}

// Expects both strings already escaped. Duplicate names are not checked: both are kept and
// written, and FindAttribute sees the first.
std::size_t CXmlElement::AddRawAttribute(std::string name, std::string value)
{
    m_attributes.push_back(std::make_unique<CXmlAttribute>(this, std::move(name), std::move(value)));
    return m_attributes.size();
}

std::size_t CXmlElement::RemoveAttribute(std::size_t index)
{
    if (index < m_attributes.size())
        m_attributes.erase(m_attributes.begin() + static_cast<std::ptrdiff_t>(index));
    return m_attributes.size();
}

std::size_t CXmlElement::AddText(std::string_view text, std::int32_t position)
{
    return AddRawText(XmlEscape(text), position);
}

// Base64 characters and line breaks hold nothing that XmlEscape would change, so the text is
// stored raw.
std::size_t CXmlElement::AddText(std::span<const std::uint8_t> bytes, std::int32_t position)
{
    return AddRawText(Base64Lines(bytes), position);
}

// The position is the index of the child the text goes before, 0 being ahead of the first. Write
// walks the list in order and stops at the first item not yet due, so texts must be added with
// rising positions to land where they ask.
std::size_t CXmlElement::AddRawText(std::string text, std::int32_t position)
{
    m_texts.emplace_back(this, std::move(text), position);
    return m_texts.size();
}

std::string CXmlElement::GetPath(bool raw) const
{
    std::vector<const CXmlElement*> chain;
    for (const CXmlElement* e = this; e->m_parent != nullptr; e = e->m_parent)
        chain.push_back(e);
    std::string path;
    // The chain was gathered from this element upwards, so it is read backwards to start at the
    // top.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path.push_back('\\');
        path += raw ? (*it)->m_name : (*it)->GetName();
    }
    return path;
}

std::size_t CXmlElement::CountDescendants() const
{
    std::size_t n = m_children.size();
    for (const auto& child : m_children)
        n += child->CountDescendants();
    return n;
}

// Appends each child after its own descendants: for r holding s with u1 and u2 the order is u1,
// u2, s. The element itself is not included. Query returns its matches in this order.
void CXmlElement::GetDescendants(std::vector<CXmlElement*>& out) const
{
    for (const auto& child : m_children) {
        child->GetDescendants(out);
        out.push_back(child.get());
    }
}

// The language: terms "variable operator value", separated by single spaces, each removing the
// candidates for which it is false. Variables: "?" the name, "!" the path, "~N" text item N, any
// other word the first attribute of that name. A quoted value is a wildcard pattern for "==" and
// "!="; an unquoted one compares as a 32-bit integer with == != >= <= < >. Other operators hold.
std::size_t CXmlElement::Query(std::string_view expression, std::vector<CXmlElement*>& out) const
{
    std::vector<CXmlElement*> candidates;
    GetDescendants(candidates);
    // Everything starts selected, so an expression without one complete term returns every
    // descendant.
    std::vector<bool> selected(candidates.size(), true);

    std::size_t pos = 0;
    for (;;) {
        // A term needs a space after the variable and another after the operator. If either is
        // missing, parsing ends and the selections made so far stand.
        const std::size_t varEnd = expression.find(' ', pos);
        if (varEnd == std::string_view::npos)
            break;
        const std::size_t opEnd = expression.find(' ', varEnd + 1);
        if (opEnd == std::string_view::npos)
            break;
        const std::string_view variable = expression.substr(pos, varEnd - pos);
        const std::string_view op = expression.substr(varEnd + 1, opEnd - varEnd - 1);
        const std::size_t valueStart = opEnd + 1;
        std::string_view value;
        bool last = false;
        bool quoted = false;
        if (valueStart < expression.size() && expression[valueStart] == '"') {
            quoted = true;
            // A quoted value runs to the closing quote, so it may contain spaces. If none is
            // found, it takes the rest of the expression.
            const std::size_t close = expression.find('"', valueStart + 1);
            const std::size_t valueEnd = close == std::string_view::npos ? expression.size() : close + 1;
            value = expression.substr(valueStart, valueEnd - valueStart);
            pos = valueEnd + 1;
            last = pos >= expression.size();
        } else {
            // find gives npos, the largest size, when no space follows; min turns that into the
            // end of the expression.
            const std::size_t valueEnd = std::min(expression.find(' ', valueStart), expression.size());
            value = expression.substr(valueStart, valueEnd - valueStart);
            pos = valueEnd + 1;
            last = valueEnd >= expression.size();
        }

        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // A rejected candidate is never looked at again, which makes the terms combine as a
            // logical "and".
            if (!selected[i])
                continue;
            const CXmlElement* c = candidates[i];
            std::string text;
            if (variable == "?") {
                text = c->GetName();
            } else if (variable == "!") {
                text = c->GetPath();
            } else if (variable.starts_with('~')) {
                // A bare "~" reads as item 0. An index beyond the last item leaves the text empty.
                const std::size_t n = std::strtoul(std::string(variable.substr(1)).c_str(), nullptr, 10);
                if (n < c->m_texts.size())
                    text = c->m_texts[n].GetText();
            } else {
                // A missing attribute also leaves the text empty: with a quoted value "!=" then
                // keeps the element, while an unquoted comparison drops it.
                for (const auto& attribute : c->m_attributes)
                    if (attribute->GetName() == variable) {
                        text = attribute->GetValue();
                        break;
                    }
            }
            bool keep = true;
            if (quoted) {
                std::string_view pattern = value.substr(1);
                if (pattern.ends_with('"'))
                    pattern.remove_suffix(1);
                // The comparison with 1 matters, since WildcardMatch returns -1, not 0, when the
                // text ends before the pattern.
                const bool equal = pattern == "*" || WildcardMatch(text, pattern) == 1;
                if (op == "==")
                    keep = equal;
                else if (op == "!=")
                    keep = !equal;
            } else {
                std::int32_t left = 0, right = 0;
                // This test comes before the operator is looked at, so a side that is not a number
                // drops the element even for "!=".
                if (!readsAsInteger(text, left) || !readsAsInteger(std::string(value), right))
                    keep = false;
                else if (op == "==")
                    keep = left == right;
                else if (op == "!=")
                    keep = left != right;
                else if (op == ">=")
                    keep = left >= right;
                else if (op == "<=")
                    keep = left <= right;
                else if (op == "<")
                    keep = left < right;
                else if (op == ">")
                    keep = left > right;
            }
            selected[i] = keep;
        }
        if (last)
            break;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (selected[i]) {
            // Matches are appended and only these are counted; what the caller already had in the
            // list stays.
            out.push_back(candidates[i]);
            ++n;
        }
    return n;
}

// The raw flag affects text items alone: true writes them as stored, false decoded. Names and
// attribute values always go out in their stored form.
void CXmlElement::Write(std::string& out, std::size_t depth, bool raw) const
{
    tabs(out, depth);
    out += '<';
    out += m_name;
    for (const auto& attribute : m_attributes) {
        out += ' ';
        out += attribute->RawName();
        out += "=\"";
        out += attribute->RawValue();
        out += '"';
    }
    if (m_children.empty() && m_texts.empty() && m_comments.empty() && m_cdatas.empty()) {
        out += "/>\r\n";
        return;
    }
    out += ">\r\n";
    // Three cursors move forward through the item lists, so each item is written once.
    std::size_t comment = 0, text = 0, cdata = 0;
    auto writeComment = [&](const CXmlItem& item) {
        tabs(out, depth + 1);
        out += "<!--" + item.Raw() + "-->\r\n";
    };
    auto writeText = [&](const CXmlItem& item) {
        tabs(out, depth + 1);
        out += raw ? item.Raw() : item.GetText();
        out += "\r\n";
    };
    auto writeCData = [&](const CXmlItem& item) {
        tabs(out, depth + 1);
        out += "<![CDATA[" + item.Raw() + "]]>\r\n";
    };
    for (std::size_t k = 0; k < m_children.size(); ++k) {
        const auto upTo = static_cast<std::int64_t>(k);
        // Items whose position is at most k go before child k. With two children, a text at 0, a
        // comment at 1 and a text at 2 come out as text, child, comment, child, text.
        for (; comment < m_comments.size() && m_comments[comment].Position() <= upTo; ++comment)
            writeComment(m_comments[comment]);
        for (; text < m_texts.size() && m_texts[text].Position() <= upTo; ++text)
            writeText(m_texts[text]);
        for (; cdata < m_cdatas.size() && m_cdatas[cdata].Position() <= upTo; ++cdata)
            writeCData(m_cdatas[cdata]);
        m_children[k]->Write(out, depth + 1, raw);
    }
    // What remains is placed after the last child. Here CDATA sections precede texts, whereas
    // between children texts come first.
    for (; comment < m_comments.size(); ++comment)
        writeComment(m_comments[comment]);
    for (; cdata < m_cdatas.size(); ++cdata)
        writeCData(m_cdatas[cdata]);
    for (; text < m_texts.size(); ++text)
        writeText(m_texts[text]);
    tabs(out, depth);
    out += "</" + m_name + ">\r\n";
}

} // namespace zxp::enterprise::xml
