/*
 * Turns markup text into a tree of owned nodes in one forward pass, and prints such a tree back.
 * LoadElement calls itself for each nested element and hands back the position where its caller
 * goes on reading. An empty optional from a nested call ends the load at the levels above it too,
 * and the options keep just the first error. Text without an element also gives an empty optional
 * but sets no error, so callers have to test the result and not m_Error. Writing goes the other
 * way through Write, which recurses over the children and appends to one string.
 */
#include "media/reader/server/Xml.h"

#include <cctype>
#include <cwctype>

namespace zxp::roam {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Bounds what an error message quotes from the input, so that a huge element name can't blow up
// m_ErrorText. A shorter text comes back whole.
std::string cut(std::string_view text, std::size_t length)
{
    return std::string(text.substr(0, length));
}

// An empty value counts as blank too. The loader relies on this to tell whether an element still
// has to receive its text.
bool isBlankValue(std::string_view value)
{
    return value.find_first_not_of(" \n\r\t") == npos;
}

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix)
{
    // Clamping `at` first keeps the unsigned subtraction from wrapping when `at` lies past the
    // end. In that case zero characters remain and a non-empty prefix fails here, before text[at +
    // i] is read.
    if (text.size() - std::min(at, text.size()) < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// One load: the text, its options and the bounds on what it builds.
class Loader
{
public:
    Loader(std::string_view text, XmlParseOptions& options) : m_text(text), m_options(options) {}

    std::optional<std::size_t> LoadElement(XmlNode& node, std::size_t pos, std::size_t depth);
    // Processing instructions, comments and CDATA sections at pos. `caught` tells that a comment or
    // CDATA section went to an element's children, which ends the caller's (nameless) child.
    std::optional<std::size_t> OtherNodes(XmlNode& node, std::size_t pos, bool& caught);

private:
    void skipWhite(std::size_t& pos) const
    {
        while (pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[pos])))
            ++pos;
    }
    // Tells whether the character at `at` is an escape that is not itself escaped. It looks back
    // one character only: in "a\\b" the first backslash is unpaired and the second is not. `at`
    // must lie inside the text.
    bool unpairedEscape(std::size_t at, char escape) const
    {
        return escape != 0 && m_text[at] == escape && !(at > 0 && m_text[at - 1] == escape);
    }
    // The character after an escape character is passed over untested.
    std::size_t findChar(std::size_t pos, char c, char escape) const
    {
        for (std::size_t i = pos; i < m_text.size(); ++i) {
            if (escape != 0 && m_text[i] == escape)
                ++i;
            else if (m_text[i] == c)
                return i;
        }
        return npos;
    }
    // Unlike findChar, this passes over the escape character alone and still tests the character
    // behind it. The search stops at `limit`, or at the end of the text if that comes first.
    std::size_t findSet(std::size_t pos, std::string_view set, std::size_t limit, char escape) const
    {
        for (std::size_t i = pos; i < std::min(limit, m_text.size()); ++i)
            if (!unpairedEscape(i, escape) && set.find(m_text[i]) != npos)
                return i;
        return npos;
    }
    // Start of the terminator and the position behind it.
    bool findTerminator(std::size_t pos, std::string_view terminator, std::size_t& start, std::size_t& end) const;
    void setValue(std::string& value, std::size_t begin, std::size_t end) const;
    // Runs after setValue, so escapes are already gone when references are looked up. A null table
    // turns the conversion off just as the flag does.
    void convertReferences(std::string& value) const
    {
        if (m_options.m_ConvertReferences && m_options.m_Entities != nullptr)
            value = m_options.m_Entities->FromReferences(value);
    }
    std::optional<std::size_t> Attributes(XmlNode& node, std::size_t pos, std::size_t terminator);
    std::optional<std::size_t> Text(XmlNode& node, std::size_t pos, bool firstText);
    // Called before a node is attached, so the tree stays within m_MaxNodes. With a bound of 2 the
    // third call fails. The element a load starts from is not counted, as only nested elements,
    // attributes and other nodes come through here.
    bool count(std::size_t pos)
    {
        if (++m_nodes <= m_options.m_MaxNodes)
            return true;
        m_options.SetError(XML_ERROR_NOT_CLOSED, pos, "Document has too many nodes.");
        return false;
    }

    std::string_view m_text;
    XmlParseOptions& m_options;
    // Shared by the whole recursion of one load and never reset; a new load needs a new Loader.
    std::size_t m_nodes = 0;
};

// Matches without regard to case and steps over unpaired escapes inside the terminator as well.
// For "-->" in the text "a--\>" the match starts at 1 and ends at 5, four characters for a
// terminator of three. That is why callers get both positions and must not work out the end from
// the terminator's length.
bool Loader::findTerminator(std::size_t pos, std::string_view terminator, std::size_t& start, std::size_t& end) const
{
    const char escape = m_options.m_EscapeChar;
    for (std::size_t i = pos; i < m_text.size(); ++i) {
        if (unpairedEscape(i, escape))
            continue;
        std::size_t j = i, k = 0;
        while (k < terminator.size() && j < m_text.size()) {
            if (unpairedEscape(j, escape)) {
                ++j;
                continue;
            }
            if (std::tolower(static_cast<unsigned char>(m_text[j])) !=
                std::tolower(static_cast<unsigned char>(terminator[k])))
                break;
            ++j;
            ++k;
        }
        if (k == terminator.size()) {
            start = i;
            end = j;
            return true;
        }
    }
    return false;
}

void Loader::setValue(std::string& value, std::size_t begin, std::size_t end) const
{
    if (m_options.m_TrimValues) {
        while (begin < end && std::iswspace(static_cast<wint_t>(static_cast<unsigned char>(m_text[begin]))))
            ++begin;
        while (end > begin && std::iswspace(static_cast<wint_t>(static_cast<unsigned char>(m_text[end - 1]))))
            --end;
    }
    // An empty stretch leaves the old value untouched, and so does an all-white one when trimming
    // is on.
    if (begin >= end)
        return;
    const char escape = m_options.m_EscapeChar;
    if (escape == 0) {
        value.assign(m_text.substr(begin, end - begin));
        return;
    }
    value.clear();
    for (std::size_t i = begin; i < end; ++i) {
        // Drops the escape and takes the next character literally, so "a\\b" becomes "a\b" and
        // "\<" becomes "<". An escape that is last in the range has nothing to protect and is
        // dropped.
        if (m_text[i] == escape && ++i == end)
            break;
        value += m_text[i];
    }
}

// Reads name and value pairs up to the end of a tag. For an element that is the ">" or "/" found
// on the way, and `terminator` is ignored; for a processing instruction it is the known start of
// "?>". The returned position is on that end, not behind it, so the caller can tell "/" from ">".
std::optional<std::size_t> Loader::Attributes(XmlNode& node, std::size_t pos, std::size_t terminator)
{
    const bool element = node.m_Kind == XML_NODE_ELEMENT;
    const std::size_t limit = element ? m_text.size() : terminator;
    for (;;) {
        skipWhite(pos);
        if (pos >= m_text.size()) {
            m_options.SetError(XML_ERROR_NOT_CLOSED, pos, "Element must be closed.");
            return std::nullopt;
        }
        if (element ? (m_text[pos] == '>' || m_text[pos] == '/') : pos >= terminator)
            return pos;
        // A name ends at white space or "=", and never runs past the end of its tag.
        std::size_t nameEnd = pos;
        while (nameEnd < limit && !std::isspace(static_cast<unsigned char>(m_text[nameEnd])) &&
               m_text[nameEnd] != '=' && !(element && (m_text[nameEnd] == '>' || m_text[nameEnd] == '/')))
            ++nameEnd;
        // Only an element's tag can get here, by breaking off inside a name, as an instruction's
        // limit lies before the end of the text.
        if (nameEnd >= m_text.size()) {
            m_options.SetError(XML_ERROR_ATTRIBUTE, pos, "<" + cut(node.m_Name, 768) + "> attribute has error ");
            return std::nullopt;
        }
        if (!count(pos))
            return std::nullopt;
        // The reference stays good while more attributes are added, since the vector holds
        // pointers and not the attributes themselves.
        XmlAttribute& attribute = *node.AddAttribute(m_text.substr(pos, nameEnd - pos));
        pos = nameEnd;
        skipWhite(pos);
        // A name without "=" stays as an attribute with an empty value, as `b` does in <a b
        // c="1">.
        if (pos >= limit || m_text[pos] != '=')
            continue;
        ++pos;
        skipWhite(pos);
        if (pos >= limit)
            continue;
        std::size_t valueEnd = 0;
        if (m_text[pos] == '"' || m_text[pos] == '\'') {
            // The closing quote must be the same character as the opening one, so "it's" keeps its
            // apostrophe. A quote found only behind an instruction's "?>" counts as missing.
            valueEnd = findChar(pos + 1, m_text[pos], '\\');
            if (valueEnd == npos || valueEnd >= limit) {
                m_options.SetError(XML_ERROR_ATTRIBUTE, pos, "<" + cut(node.m_Name, 768) + "> attribute has error ");
                return std::nullopt;
            }
            setValue(attribute.m_Value, pos + 1, valueEnd);
            ++valueEnd;
        } else {
            // Only a blank or ">" ends an unquoted value, so the slashes in href=/x/y stay part of
            // it. Without either one the value runs to the limit: in <?p b=c?> it ends before "?>"
            // and is "c".
            const std::size_t end = findSet(pos, " >", limit, m_options.m_EscapeChar);
            valueEnd = end == npos ? limit : end;
            setValue(attribute.m_Value, pos, valueEnd);
        }
        convertReferences(attribute.m_Value);
        pos = valueEnd;
    }
}

std::optional<std::size_t> Loader::OtherNodes(XmlNode& node, std::size_t pos, bool& caught)
{
    caught = false;
    // A comment or CDATA section becomes a sibling of the node being loaded.
    auto readMarked = [&](XmlNodeKind kind, std::string_view open, std::string_view close,
                          const char* name) -> std::optional<std::size_t> {
        std::size_t start = 0, end = 0;
        if (!findTerminator(pos + open.size(), close, start, end)) {
            m_options.SetError(XML_ERROR_END_MISSING, pos, cut(open, 16) + " must be closed with " + cut(close, 16));
            return std::nullopt;
        }
        // A node without a parent has nowhere to put a sibling, so the comment or section is
        // passed over and only the position moves on.
        if (node.m_Parent != nullptr) {
            if (!count(pos))
                return std::nullopt;
            auto child = std::make_unique<XmlNode>(kind, node.m_Parent, node.m_Document);
            child->m_Name = name;
            // Taken as raw bytes: neither escapes nor references are converted.
            child->m_Value = m_text.substr(pos + open.size(), start - pos - open.size());
            node.m_Parent->m_Children.push_back(std::move(child));
            // Under the document, reading goes on to the element that follows. Under an element,
            // the caller's fresh child was only a means to get here and is thrown away.
            caught = node.m_Parent->m_Kind != XML_NODE_DOCUMENT;
        }
        return end;
    };
    // Repeats until a whole pass finds nothing, because instructions, comments and sections may
    // follow each other in any order.
    for (bool read = true; read;) {
        read = false;
        skipWhite(pos);
        if (node.m_Document != nullptr && startsWithNoCase(m_text, pos, "<?")) {
            std::size_t start = 0, end = 0;
            if (!findTerminator(pos + 2, "?>", start, end)) {
                m_options.SetError(XML_ERROR_END_MISSING, pos, "<? must be closed with ?>");
                return std::nullopt;
            }
            if (!count(pos))
                return std::nullopt;
            auto instruction =
                std::make_unique<XmlNode>(XML_NODE_PROCESSING_INSTRUCTION, node.m_Document, node.m_Document);
            // The target ends at a blank, "?" or ">", so <?xml version="1.0"?> gives "xml" and
            // leaves the rest to Attributes.
            std::size_t nameEnd = pos + 2;
            while (nameEnd < start && m_text[nameEnd] != ' ' && m_text[nameEnd] != '?' && m_text[nameEnd] != '>')
                ++nameEnd;
            instruction->m_Name = m_text.substr(pos + 2, nameEnd - pos - 2);
            if (!Attributes(*instruction, nameEnd, start))
                return std::nullopt;
            // Instructions go to the document at whatever depth they stand. XmlDocument::Load
            // attaches the root only once it is complete, so one found inside the root ends up
            // ahead of it in the document's children.
            node.m_Document->m_Children.push_back(std::move(instruction));
            pos = end;
            read = true;
        }
        constexpr struct
        {
            XmlNodeKind kind;
            std::string_view open, close;
            const char* name;
        } marked[] = {{XML_NODE_COMMENT, "<!--", "-->", "#COMMENT"}, {XML_NODE_CDATA, "<![CDATA[", "]]>", "#CDATA"}};
        for (const auto& m : marked) {
            skipWhite(pos);
            if (!m_text.substr(std::min(pos, m_text.size())).starts_with(m.open))
                continue;
            const auto end = readMarked(m.kind, m.open, m.close, m.name);
            if (!end)
                return std::nullopt;
            pos = *end;
            read = true;
            if (caught)
                return pos;
        }
    }
    return pos;
}

// Element text up to the next "<"; only the first stretch of text an element holds is its value.
std::optional<std::size_t> Loader::Text(XmlNode& node, std::size_t pos, bool firstText)
{
    // A backslash keeps the "<" behind it in the text, so "a\<b" does not end at that "<".
    const std::size_t lt = findChar(pos, '<', '\\');
    if (lt == npos) {
        const std::string name = cut(node.m_Name, firstText ? 256 : 768);
        m_options.SetError(XML_ERROR_END_MISSING, pos,
                           firstText ? name + " must be closed with </" + name + ">"
                                     : "it must be closed with </" + name + ">");
        return std::nullopt;
    }
    setValue(node.m_Value, pos, lt);
    convertReferences(node.m_Value);
    return lt;
}

std::optional<std::size_t> Loader::LoadElement(XmlNode& node, std::size_t pos, std::size_t depth)
{
    // Drops children and attributes left by an earlier load; the name and value are not cleared.
    node.Close();
    pos = m_text.find('<', std::min(pos, m_text.size()));
    if (pos == npos)
        return std::nullopt;
    // The node keeps its empty name and the position stays on "<". From these two the calling
    // level sees that its own end tag has come.
    if (pos + 1 < m_text.size() && m_text[pos + 1] == '/')
        return pos; // the caller's end tag
    bool caught = false;
    const auto afterOthers = OtherNodes(node, pos, caught);
    if (!afterOthers || caught)
        return afterOthers;
    pos = m_text.find('<', *afterOthers);
    if (pos == npos)
        return std::nullopt; // nothing but other nodes: no element, and no error
    // The same test again, for an end tag that follows an instruction, as in <a><?p?></a>.
    if (pos + 1 < m_text.size() && m_text[pos + 1] == '/')
        return pos;
    // The first element has depth 1, so a bound of 64 admits 64 levels and refuses the 65th. This
    // also limits how deep the recursion can use the stack.
    if (depth > m_options.m_MaxDepth) {
        m_options.SetError(XML_ERROR_NOT_CLOSED, pos, "Elements are nested too deeply.");
        return std::nullopt;
    }

    std::size_t nameEnd = pos + 1;
    while (nameEnd < m_text.size() && std::string_view(" />\t\r\n").find(m_text[nameEnd]) == npos)
        ++nameEnd;
    node.m_Name = m_text.substr(pos + 1, nameEnd - pos - 1);
    const auto tagEnd = Attributes(node, nameEnd, npos);
    if (!tagEnd)
        return std::nullopt;
    pos = *tagEnd;
    // Attributes only returns on "/" or ">" for an element, so indexing is in range here. The "/"
    // must have ">" right behind it.
    if (m_text[pos] == '/') {
        if (pos + 1 < m_text.size() && m_text[pos + 1] == '>')
            return pos + 2;
        m_options.SetError(XML_ERROR_NOT_CLOSED, pos, "Element must be closed.");
        return std::nullopt;
    }
    ++pos;
    // White space in front of the first child is stored as the value but still counts as blank. In
    // <a> <b/>x</a> the value is first " " and then, after the child, replaced by "x". Once a
    // value has other characters, later stretches of text are skipped.
    if (isBlankValue(node.m_Value)) {
        const auto text = Text(node, pos, true);
        if (!text)
            return std::nullopt;
        pos = *text;
    }

    while (pos < m_text.size()) {
        // The parent is set before loading because OtherNodes attaches comments and CDATA sections
        // through it, not through the child itself.
        auto child = std::make_unique<XmlNode>(XML_NODE_ELEMENT, &node, node.m_Document);
        const auto next = LoadElement(*child, pos, depth + 1);
        if (!next)
            return std::nullopt;
        // A child without a name means that an end tag was reached or that OtherNodes already
        // attached and counted a comment or section. Either way this node must not be added.
        if (!child->m_Name.empty()) {
            if (!count(pos))
                return std::nullopt;
            node.m_Children.push_back(std::move(child));
        }
        pos = *next;
        if (m_text.substr(pos).starts_with("</")) {
            const std::size_t endTag = pos;
            pos += 2;
            skipWhite(pos);
            const std::size_t nameStop = m_text.find_first_of(" >", pos);
            if (nameStop == npos) {
                m_options.SetError(XML_ERROR_END_MISSING, endTag,
                                   "it must be closed with </" + cut(node.m_Name, 768) + ">");
                return std::nullopt;
            }
            const std::string_view endName = m_text.substr(pos, nameStop - pos);
            pos = nameStop;
            // "</a >": the blanks before ">" belong to the tag, not to the text after it.
            skipWhite(pos);
            // If something other than ">" follows the blanks, reading resumes just behind the
            // first blank: in "</a b>" at the "b".
            pos = pos < m_text.size() && m_text[pos] == '>' ? pos + 1 : nameStop + 1;
            if (endName == node.m_Name)
                return pos;
            // When told to keep going, the wrong end tag is dropped and this element stays open.
            // In <a><b></a> the "b" ignores "</a>" and both elements end with the text.
            if (!m_options.m_KeepGoingOnWrongEndTag) {
                m_options.SetError(XML_ERROR_END_MISMATCH, endTag,
                                   "'<" + cut(node.m_Name, 256) + "> ... </" + cut(endName, 256) +
                                       ">' is not wel-formed.");
                return std::nullopt;
            }
        } else if (pos < m_text.size() && m_text[pos] != '<' && isBlankValue(node.m_Value)) {
            const auto text = Text(node, pos, false);
            if (!text)
                return std::nullopt;
            pos = *text;
        }
    }
    return pos; // still open at the end of the text: it ends there
}

} // namespace

void XmlParseOptions::SetError(std::uint32_t code, std::size_t position, std::string text)
{
    // Keeps the error nearest to its cause. A caller that reuses options must clear m_Error
    // itself, or the next load's error is lost.
    if (m_Error)
        return;
    m_Error = true;
    m_ErrorCode = code;
    m_ErrorPosition = position;
    m_ErrorText = std::move(text);
}

const XmlEntityTable& XmlEntityTable::Standard()
{
    // Built on first use and alive until the program ends, so options may keep a plain pointer to
    // it. The entries view string literals; another table's references must likewise outlive the
    // table.
    static const XmlEntityTable table(
        {{'&', "&amp;"}, {'"', "&quot;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"}});
    return table;
}

// Goes over the input once and never looks at its own output, so the "&" of an inserted "&lt;" is
// not replaced again. A text that already reads "&lt;" does become "&amp;lt;".
std::string XmlEntityTable::ToReferences(std::string_view text) const
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const XmlEntity* entity = nullptr;
        for (const auto& e : m_entries)
            if (e.character == c) {
                entity = &e;
                break;
            }
        if (entity != nullptr)
            out += entity->reference;
        else
            out += c;
    }
    return out;
}

// Replacements are not scanned again: "&amp;lt;" becomes "&lt;" and stops there, which undoes one
// ToReferences. A table's references must not be empty, because the position moves on by the
// length of the matched one.
std::string XmlEntityTable::FromReferences(std::string_view text) const
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const XmlEntity* entity = nullptr;
        for (const auto& e : m_entries)
            if (text.substr(i).starts_with(e.reference)) {
                entity = &e;
                break;
            }
        if (entity != nullptr) {
            out += entity->character;
            i += entity->reference.size();
        } else
            out += text[i++];
    }
    return out;
}

std::optional<std::size_t> XmlNode::Load(std::string_view text, XmlParseOptions& options, std::size_t position)
{
    Loader loader(text, options);
    return loader.LoadElement(*this, position, 1);
}

XmlNode* XmlNode::FindChild(std::string_view name) const
{
    for (const auto& child : m_Children)
        if (child->m_Name == name)
            return child.get();
    return nullptr;
}

// The returned pointer belongs to this node. It survives later additions, as the vector holds
// pointers, but not Close.
XmlNode* XmlNode::AddChild(std::string_view name, std::string_view value)
{
    auto child = std::make_unique<XmlNode>(XML_NODE_ELEMENT, this, m_Document);
    child->m_Name = name;
    child->m_Value = value;
    m_Children.push_back(std::move(child));
    return m_Children.back().get();
}

XmlAttribute* XmlNode::AddAttribute(std::string_view name, std::string_view value)
{
    m_Attributes.push_back(std::make_unique<XmlAttribute>(XmlAttribute{std::string(name), std::string(value), this}));
    return m_Attributes.back().get();
}

void XmlNode::Close()
{
    m_Children.clear();
    m_Attributes.clear();
}

// The options are not const because Write keeps the current depth in them. It is back at its
// starting value afterwards, and that value sets the indentation of the outermost node.
std::string XmlNode::GetXml(XmlWriteOptions& options) const
{
    std::string out;
    Write(out, options);
    return out;
}

void XmlNode::Write(std::string& out, XmlWriteOptions& options) const
{
    const bool indent = options.m_Indentation;
    const bool lines = options.m_LineBreaks;
    const XmlEntityTable* references = options.m_WriteReferences ? options.m_Entities : nullptr;
    auto blanks = [&out](std::int32_t depth) { out.append(static_cast<std::size_t>(std::max(depth, 0)) * 2, ' '); };
    auto attributes = [&] {
        // Each attribute ends with a blank of its own, so the output reads <a b="c" >, with a
        // blank before the closing bracket.
        if (!m_Attributes.empty())
            out += ' ';
        for (const auto& a : m_Attributes) {
            out.append(a->m_Name).append(1, '=').append(1, options.m_QuoteChar);
            out += references != nullptr ? references->ToReferences(a->m_Value) : a->m_Value;
            out.append(1, options.m_QuoteChar).append(1, ' ');
        }
    };
    if (lines && indent)
        blanks(options.m_Depth);
    switch (m_Kind) {
    case XML_NODE_DOCUMENT:
        for (const auto& child : m_Children)
            child->Write(out, options);
        return;
    case XML_NODE_PROCESSING_INSTRUCTION:
        out.append("<?").append(m_Name);
        attributes();
        out += "?>";
        if (lines)
            out += "\r\n";
        return;
    case XML_NODE_COMMENT:
        // Written as stored, without references and without a line break behind it.
        out.append("<!--").append(m_Value).append("-->");
        return;
    case XML_NODE_CDATA:
        out.append("<![CDATA[").append(m_Value).append("]]>");
        return;
    case XML_NODE_ELEMENT:
        break;
    }
    out.append("<").append(m_Name);
    attributes();
    const bool children = !m_Children.empty();
    if (!children && m_Value.empty()) {
        out += "/>";
        if (lines)
            out += "\r\n";
        return;
    }
    out += '>';
    // With default options, "a" holding "b" with value "x" gives "<a>", a line break, two blanks,
    // "<b>x</b>", a line break and "</a>". The depth stays raised until the end, which is why the
    // end tag is indented by one less.
    if (children) {
        if (indent)
            ++options.m_Depth;
        if (lines)
            out += "\r\n";
        for (const auto& child : m_Children)
            child->Write(out, options);
    }
    // The value follows the children wherever it stood in the source, so <a>x<b/></a> is written
    // with "b" first.
    if (!m_Value.empty()) {
        if (lines && children) {
            out += "\r\n";
            if (indent)
                blanks(options.m_Depth);
        }
        out += references != nullptr ? references->ToReferences(m_Value) : m_Value;
    }
    if (indent && children)
        blanks(options.m_Depth - 1);
    out.append("</").append(m_Name).append(">");
    if (lines)
        out += "\r\n";
    if (indent && children)
        --options.m_Depth;
}

// Nothing is cleared first, so a second load adds to the first. An empty result does not mean an
// unchanged document: comments and instructions ahead of a broken element stay, and an error
// behind the element leaves that element in place.
std::optional<std::size_t> XmlDocument::Load(std::string_view text, XmlParseOptions* options)
{
    XmlParseOptions& used = options != nullptr ? *options : m_Options;
    Loader loader(text, used);
    auto root = std::make_unique<XmlNode>(XML_NODE_ELEMENT, this, this);
    const auto end = loader.LoadElement(*root, 0, 1);
    // A text that opens with an end tag holds no element either.
    if (!end || root->m_Name.empty())
        return std::nullopt;
    m_Children.push_back(std::move(root));
    bool caught = false;
    // The same Loader goes on, so what follows the root counts towards the same node bound.
    return loader.OtherNodes(*m_Children.back(), *end, caught);
}

// After several loads this is the element of the earliest successful one.
XmlNode* XmlDocument::GetRoot() const
{
    for (const auto& child : m_Children)
        if (child->m_Kind == XML_NODE_ELEMENT)
            return child.get();
    return nullptr;
}

} // namespace zxp::roam
