#pragma once
// The small XML document the reader's WebDAV handlers read request bodies into and write their
// replies from. It is forgiving and byte-oriented: names and values are kept as the bytes of the
// text (UTF-8 passes through undecoded), and an element still open at the end of the text simply
// ends there. It is also bounded: nesting and node counts are capped and no search runs past the
// text, so a hostile body costs at most a refused load.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::roam {

enum XmlNodeKind : std::uint32_t
{
    XML_NODE_ELEMENT = 0,
    XML_NODE_PROCESSING_INSTRUCTION = 1,
    XML_NODE_COMMENT = 2,
    XML_NODE_CDATA = 3,
    XML_NODE_DOCUMENT = 4,
};

enum XmlError : std::uint32_t
{
    XML_ERROR_NONE = 0,
    XML_ERROR_NOT_CLOSED = 1,   // also: nesting too deep, too many nodes
    XML_ERROR_END_MISSING = 2,  // also: comment, CDATA or processing instruction without its end
    XML_ERROR_END_MISMATCH = 3, //
    XML_ERROR_ATTRIBUTE = 4,    // also: quoted value without its closing quote
};

struct XmlEntity
{
    char character;
    std::string_view reference;
};

class XmlEntityTable
{
public:
    explicit XmlEntityTable(std::vector<XmlEntity> entries) : m_entries(std::move(entries)) {}
    // "&amp;", "&quot;", "&apos;", "&lt;", "&gt;", in that order.
    static const XmlEntityTable& Standard();

    // Each character of the table as its reference; a text without any comes back unchanged.
    std::string ToReferences(std::string_view text) const;
    // Each whole reference of the table as its character; numeric references are left as they are.
    std::string FromReferences(std::string_view text) const;

private:
    std::vector<XmlEntity> m_entries;
};

struct XmlParseOptions
{
    bool m_TrimValues = false;
    bool m_ConvertReferences = true;
    const XmlEntityTable* m_Entities = &XmlEntityTable::Standard();
    char m_EscapeChar = '\\'; // 0: none
    bool m_KeepGoingOnWrongEndTag = false;
    // Bounds on what one load builds: elements nest at most this deep, and elements, attributes,
    // comments and the like together stay within the node count.
    std::size_t m_MaxDepth = 64;
    std::size_t m_MaxNodes = 100000;

    // The first error of a load; later ones leave it as it is. Callers that reuse options reset it.
    bool m_Error = false;
    std::optional<std::size_t> m_ErrorPosition;
    std::uint32_t m_ErrorCode = XML_ERROR_NONE;
    std::string m_ErrorText;

    void SetError(std::uint32_t code, std::size_t position, std::string text);
};

struct XmlWriteOptions
{
    bool m_LineBreaks = true;
    bool m_Indentation = true; // two blanks per level
    bool m_WriteReferences = true;
    char m_QuoteChar = '"';
    const XmlEntityTable* m_Entities = &XmlEntityTable::Standard();
    std::int32_t m_Depth = 0; // raised and lowered by the writer
};

class XmlNode;

struct XmlAttribute
{
    std::string m_Name;
    std::string m_Value;
    XmlNode* m_Parent = nullptr;
};

class XmlNode
{
public:
    explicit XmlNode(XmlNodeKind kind = XML_NODE_ELEMENT, XmlNode* parent = nullptr, XmlNode* document = nullptr)
        : m_Parent(parent), m_Kind(kind), m_Document(document)
    {}
    virtual ~XmlNode() = default;
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    // Reads one element (with what it holds) from text[position...]; the position behind it, or none.
    // Errors go into the options.
    std::optional<std::size_t> Load(std::string_view text, XmlParseOptions& options, std::size_t position = 0);

    // First child of any kind whose name is exactly `name`.
    XmlNode* FindChild(std::string_view name) const;
    std::size_t ChildCount() const { return m_Children.size(); }
    std::size_t AttributeCount() const { return m_Attributes.size(); }
    XmlNode* Child(std::size_t index) const { return index < m_Children.size() ? m_Children[index].get() : nullptr; }
    XmlAttribute* Attribute(std::size_t index) const
    {
        return index < m_Attributes.size() ? m_Attributes[index].get() : nullptr;
    }
    XmlNode* AddChild(std::string_view name, std::string_view value = {});
    XmlAttribute* AddAttribute(std::string_view name, std::string_view value = {});
    // Deletes every child and attribute.
    void Close();

    std::string GetXml(XmlWriteOptions& options) const;

    std::string m_Name; // "#COMMENT", "#CDATA", or a processing instruction's target
    std::string m_Value;
    XmlNode* m_Parent;
    std::vector<std::unique_ptr<XmlNode>> m_Children;
    std::vector<std::unique_ptr<XmlAttribute>> m_Attributes;
    XmlNodeKind m_Kind;
    XmlNode* m_Document;

private:
    void Write(std::string& out, XmlWriteOptions& options) const;
};

class XmlDocument : public XmlNode
{
public:
    XmlDocument() : XmlNode(XML_NODE_DOCUMENT, nullptr, this) {}

    // Appends the element read from the text (after the processing instructions, comments and CDATA
    // sections before it) and those that follow it; the position reached, or none when no element
    // could be read. Without options the document's own take the error.
    std::optional<std::size_t> Load(std::string_view text, XmlParseOptions* options = nullptr);
    XmlNode* GetRoot() const;

    XmlParseOptions m_Options;
};

} // namespace zxp::roam
