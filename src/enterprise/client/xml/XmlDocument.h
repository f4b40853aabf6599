#pragma once
// The enterprise client's own XML document library. It is tolerant rather than validating: a load
// never fails, it records in a status what it could not read, and end-tag names are not compared.
// The update store's file and the server's answers are read and written through it, and both
// depend on its exact quirks (escaped stored forms, tab-indented CR LF output, item positions).
//
// Names, attribute values and text items are kept in their entity-escaped form: what the parser
// reads is stored byte for byte, what the program sets is escaped on the way in, and the read
// accessors decode. Comments and CDATA sections are kept as they stand between their markers.
#include "platform/file/AtomicFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxp::enterprise::xml {

// "&" (unless a "#" follows, so numeric references pass), "<", ">", '"' and "'" become entities.
std::string XmlEscape(std::string_view text);
// The five named entities and numeric references (decimal, or x/X hexadecimal) are decoded; a
// reference's value is one UTF-16 unit (taken modulo 65536) written as UTF-8, a lone surrogate
// becoming U+FFFD and 0 adding nothing, and the one character after its digits is dropped. Any
// other "&" is copied unchanged.
std::string XmlUnescape(std::string_view text);
// Case-insensitive: "?" matches one byte, "*" any run. Once the text is used up a star matches only
// as the pattern's last character. 1 match, 0 mismatch, -1 the text ran out while the pattern still
// needed a byte; only 1 is a match.
int WildcardMatch(std::string_view text, std::string_view pattern);
// Standard base64 with CR LF after every 72 characters (so a multiple of 54 bytes ends with CR LF).
std::string Base64Lines(std::span<const std::uint8_t> bytes);

inline constexpr std::string_view kStandardDeclaration = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes" ?>)";

// Nesting deeper than this ends the parse like an element without an end (status 2), so no walk
// over a document can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 1024;

class CXmlElement;

class CXmlAttribute
{
public:
    CXmlAttribute(CXmlElement* owner, std::string name, std::string value);

    CXmlElement* Owner() const { return m_owner; }
    const std::string& RawName() const { return m_name; }
    const std::string& RawValue() const { return m_value; }
    std::string GetName() const { return XmlUnescape(m_name); }
    std::string GetValue() const { return XmlUnescape(m_value); }

    // The stored length.
    std::size_t SetValue(std::string_view text, bool raw = false);
    std::size_t SetName(std::string_view text, bool raw = false);

    // Leading decimal number as a 32-bit integer, 0 when none.
    std::int32_t GetInt() const;
    std::uint32_t GetUnsigned() const;
    // A leading 0x reads hexadecimal, a leading 0 octal.
    std::int64_t GetInt64() const;
    std::uint64_t GetUnsigned64() const;
    void SetUnsigned(std::uint32_t value);
    void SetUnsigned64(std::uint64_t value);

private:
    CXmlElement* m_owner;
    std::string m_name;
    std::string m_value;
};

// A text item, comment or CDATA section. The position is the number of the owner's child elements
// that stood before it, which the writer uses to interleave items with the children.
class CXmlItem
{
public:
    CXmlItem(CXmlElement* owner, std::string text, std::int32_t position)
        : m_owner(owner), m_text(std::move(text)), m_position(position)
    {}
    CXmlElement* Owner() const { return m_owner; }
    const std::string& Raw() const { return m_text; }
    std::int32_t Position() const { return m_position; }
    // Decoded text (raw: as stored). Comments and CDATA are stored unescaped; callers read them raw.
    std::string GetText(bool raw = false) const { return raw ? m_text : XmlUnescape(m_text); }

private:
    CXmlElement* m_owner;
    std::string m_text;
    std::int32_t m_position;
};
using CXmlText = CXmlItem;
using CXmlComment = CXmlItem;
using CXmlCData = CXmlItem;

class CXmlElement
{
public:
    // The name is cut as a start tag's name is (at a space, tab, "/", ">" or '"'), then escaped.
    CXmlElement(CXmlElement* parent, std::string_view name);
    ~CXmlElement();
    CXmlElement(const CXmlElement&) = delete;
    CXmlElement& operator=(const CXmlElement&) = delete;

    CXmlElement* Parent() const { return m_parent; }
    const std::string& RawName() const { return m_name; }
    std::string GetName() const { return XmlUnescape(m_name); }
    void SetName(std::string_view name) { m_name = XmlEscape(name); }
    void SetRawName(std::string name) { m_name = std::move(name); }

    std::size_t ChildCount() const { return m_children.size(); }
    CXmlElement* Child(std::size_t i) const { return i < m_children.size() ? m_children[i].get() : nullptr; }
    // Exact, case-sensitive comparison of the decoded name.
    CXmlElement* FindChild(std::string_view name, bool create);
    CXmlElement* AddChild(std::string_view name);
    // Appends an element made elsewhere (the parser) and takes it over.
    CXmlElement* AdoptChild(std::unique_ptr<CXmlElement> child);
    // The new count; unchanged when the index is out of range.
    std::size_t RemoveChild(std::size_t index);
    void RemoveAllChildren();

    std::size_t AttributeCount() const { return m_attributes.size(); }
    CXmlAttribute* Attribute(std::size_t i) const { return i < m_attributes.size() ? m_attributes[i].get() : nullptr; }
    CXmlAttribute* FindAttribute(std::string_view name, bool create, std::optional<std::string_view> fallback = {});
    std::size_t AddAttribute(std::string_view name, std::string_view value);
    std::size_t AddRawAttribute(std::string name, std::string value);
    std::size_t RemoveAttribute(std::size_t index);
    void RemoveAllAttributes() { m_attributes.clear(); }

    const std::vector<CXmlItem>& Texts() const { return m_texts; }
    const std::vector<CXmlItem>& Comments() const { return m_comments; }
    const std::vector<CXmlItem>& CDatas() const { return m_cdatas; }
    // Escaped text at a position; returns the new count.
    std::size_t AddText(std::string_view text, std::int32_t position);
    // The base64 form of the bytes (72-character lines).
    std::size_t AddText(std::span<const std::uint8_t> bytes, std::int32_t position);
    std::size_t AddRawText(std::string text, std::int32_t position);
    void AddComment(std::string text, std::int32_t position)
    {
        m_comments.emplace_back(this, std::move(text), position);
    }
    void AddCData(std::string text, std::int32_t position) { m_cdatas.emplace_back(this, std::move(text), position); }
    void RemoveAllText() { m_texts.clear(); }

    // Names from the root's child down to this element joined by backslashes (the root's is empty).
    std::string GetPath(bool raw = false) const;
    std::size_t CountDescendants() const;
    // Every element below this one, each child after its own descendants.
    void GetDescendants(std::vector<CXmlElement*>& out) const;
    // Terms "variable operator value" separated by single spaces; see the source for the language.
    std::size_t Query(std::string_view expression, std::vector<CXmlElement*>& out) const;

    // The subtree at a depth (tabs), CR LF line ends; raw writes stored texts unchanged.
    void Write(std::string& out, std::size_t depth, bool raw = true) const;

private:
    CXmlElement* m_parent;
    std::string m_name;
    std::vector<std::unique_ptr<CXmlElement>> m_children;
    std::vector<std::unique_ptr<CXmlAttribute>> m_attributes;
    std::vector<CXmlItem> m_comments;
    std::vector<CXmlItem> m_texts;
    std::vector<CXmlItem> m_cdatas;
};

class CXmlDeclaration
{
public:
    std::string text{kStandardDeclaration};
    // Top-level comments, position 0 before the root and 1 after it.
    std::vector<CXmlItem> comments;

    void SetEncoding(std::string_view encoding);
};

class CXmlDocument
{
public:
    enum Status : std::uint32_t
    {
        Parsed = 0,
        NoDeclaration = 1, // no declaration or no element: a default stands in
        NoEnd = 2,         // an element had no end; parsing stopped there
    };

    CXmlDocument() = default;
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Loading never fails. A missing or unreadable file gives the standard declaration and an empty
    // root named "root" with status 0 and the path kept, so the first save creates the file. Status 1
    // forgets the path (the document is then never written over that file).
    void LoadFile(const std::filesystem::path& path);
    void LoadText(std::string_view text);

    // Written whole through an atomic replacement, so a crash leaves the old file or the new one,
    // never a cut one. False without a file name or when the file cannot be replaced.
    bool Save();
    // The bytes Save writes.
    std::string Serialise();

    std::uint32_t Status() const { return m_status; }
    const std::optional<std::filesystem::path>& FileName() const { return m_fileName; }
    void SetFileName(std::optional<std::filesystem::path> path) { m_fileName = std::move(path); }
    CXmlDeclaration& Declaration() { return m_declaration; }
    CXmlElement* Root() const { return m_root.get(); }
    void SetRoot(std::unique_ptr<CXmlElement> root) { m_root = std::move(root); }
    void SetSaveOnDestroy(bool on) { m_saveOnDestroy = on; }
    // Tests stop a save at a chosen point of the replacement.
    void SetCommitHook(CommitHook hook) { m_hook = std::move(hook); }
    void SetFileMode(mode_t mode) { m_mode = mode; }

private:
    void Clear();
    void ParseText(std::string_view text);

    std::uint32_t m_status = Parsed;
    std::optional<std::filesystem::path> m_fileName;
    CXmlDeclaration m_declaration;
    std::unique_ptr<CXmlElement> m_root;
    bool m_saveOnDestroy = false;
    CommitHook m_hook;
    mode_t m_mode = 0600;
};

} // namespace zxp::enterprise::xml
