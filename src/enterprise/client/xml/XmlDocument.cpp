// Loading (the tolerant parser) and saving of a document.
#include "enterprise/client/xml/XmlDocument.h"

#include "platform/text/Text.h"

namespace zxp::enterprise::xml {

namespace {

constexpr std::size_t kMaxFileSize = 256u << 20;

// Trims white space at both ends and drops what is then empty, so the indentation of a written
// file does not come back as text. The position is the number of children adopted so far: text
// before the first child gets 0, text after it 1.
void addTextItem(CXmlElement* parent, std::string_view text)
{
    if (parent == nullptr)
        return;
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return;
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    parent->AddRawText(std::string(text.substr(first, last - first + 1)),
                       static_cast<std::int32_t>(parent->ChildCount()));
}

// The tag's bytes between "<" and ">": the name (up to a space, tab, "/", ">", '"'), then
// attributes with double-quoted values. Anything unreadable ends the attribute list.
std::unique_ptr<CXmlElement> elementFromTag(std::string_view tag, CXmlElement* parent)
{
    std::size_t i = tag.find_first_not_of('<');
    if (i == std::string_view::npos)
        i = tag.size();
    const std::size_t nameEnd = std::min(tag.find_first_of(" \t/>\"", i), tag.size());
    // Built with an empty name first: the constructor escapes what it is given, and the tag's
    // bytes are already escaped, so an entity in the name would be escaped twice.
    auto element = std::make_unique<CXmlElement>(parent, std::string_view{});
    element->SetRawName(std::string(tag.substr(i, nameEnd - i)));
    i = nameEnd;
    for (;;) {
        i = tag.find_first_not_of(" \t\r\n", i);
        if (i == std::string_view::npos || tag[i] == '>' || tag[i] == '/')
            break;
        const std::size_t eq = tag.find('=', i);
        if (eq == std::string_view::npos)
            break;
        const std::size_t open = tag.find('"', eq + 1);
        if (open == std::string_view::npos)
            break;
        const std::size_t close = tag.find('"', open + 1);
        if (close == std::string_view::npos)
            break;
        element->AddRawAttribute(std::string(tag.substr(i, eq - i)),
                                 std::string(tag.substr(open + 1, close - open - 1)));
        i = close + 1;
    }
    return element;
}

} // namespace

void CXmlDeclaration::SetEncoding(std::string_view encoding)
{
    text = R"(<?xml version="1.0" encoding=")" + std::string(encoding) + R"(" standalone="yes" ?>)";
}

CXmlDocument::~CXmlDocument()
{
    if (m_saveOnDestroy)
        Save();
}

// Saves the old document first, while m_fileName still holds its path; both loaders therefore call
// this before they change the name. The hook, file mode and save flag carry over to the next
// document.
void CXmlDocument::Clear()
{
    if (m_saveOnDestroy)
        Save();
    m_status = Parsed;
    m_declaration = CXmlDeclaration{};
    m_root.reset();
}

void CXmlDocument::LoadText(std::string_view text)
{
    Clear();
    m_fileName.reset();
    if (text.empty()) {
        m_root = std::make_unique<CXmlElement>(nullptr, "root");
        return;
    }
    ParseText(text);
}

void CXmlDocument::LoadFile(const std::filesystem::path& path)
{
    Clear();
    m_fileName = path;
    std::vector<std::uint8_t> bytes;
    if (readWholeFile(path, kMaxFileSize, bytes)) {
        m_root = std::make_unique<CXmlElement>(nullptr, "root");
        return;
    }
    std::string text(bytes.begin(), bytes.end());
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        // Integer division drops an odd last byte: 7 bytes are the mark and two units.
        std::u16string wide((text.size() - 2) / 2, u'\0');
        for (std::size_t i = 0; i < wide.size(); ++i)
            wide[i] = static_cast<char16_t>(static_cast<unsigned char>(text[2 + 2 * i]) |
                                            (static_cast<unsigned char>(text[3 + 2 * i]) << 8));
        // The UTF-8 mark goes in front because ParseText keeps everything up to the declaration's
        // end as declaration text, as it does with the mark of a UTF-8 file.
        text = "\xEF\xBB\xBF" + platform::toUtf8Lossy(wide);
    }
    ParseText(text);
}

void CXmlDocument::ParseText(std::string_view text)
{
    std::size_t pos = 0;
    const std::size_t declEnd = text.find("?>");
    if (declEnd != std::string_view::npos) {
        m_declaration.text = std::string(text.substr(0, declEnd + 2));
        pos = declEnd + 2;
    } else {
        // Reading goes on from the start of the text, but the path is forgotten, so a file that
        // may not be XML is not overwritten.
        m_fileName.reset();
        m_status = NoDeclaration;
        m_declaration.text = "\xEF\xBB\xBF" + std::string(kStandardDeclaration);
    }
    pos = text.find('<', pos);
    if (pos == std::string_view::npos) {
        m_fileName.reset();
        m_status = NoDeclaration;
        m_root = std::make_unique<CXmlElement>(nullptr, "root");
        return;
    }

    // End-tag names are not compared: an end tag closes whatever element is open, so an explicit
    // stack reads any nesting without recursion.
    std::vector<std::unique_ptr<CXmlElement>> open;
    std::unique_ptr<CXmlElement> lastClosed, firstEmpty;
    bool startSeen = false;
    auto top = [&]() { return open.empty() ? nullptr : open.back().get(); };
    auto topLevelComment = [&](std::string body) {
        m_declaration.comments.emplace_back(nullptr, std::move(body), startSeen ? 1 : 0);
    };

    while (pos < text.size()) {
        const std::size_t lt = text.find('<', pos);
        addTextItem(top(), text.substr(pos, lt == std::string_view::npos ? std::string_view::npos : lt - pos));
        if (lt == std::string_view::npos)
            break;
        const std::string_view markup = text.substr(lt);
        if (markup.starts_with("<!--")) {
            // Searched from "<!" so that "<!-->" ends where it always did, as an empty comment.
            const std::size_t end = text.find("-->", lt + 2);
            if (end == std::string_view::npos)
                break;
            // For the shortest comment, end is lt + 2, so end - lt - 4 would wrap around as an
            // unsigned number; the test gives an empty body instead.
            std::string body = end >= lt + 4 ? std::string(text.substr(lt + 4, end - lt - 4)) : std::string{};
            if (CXmlElement* parent = top())
                parent->AddComment(std::move(body), static_cast<std::int32_t>(parent->ChildCount()));
            else
                topLevelComment(std::move(body));
            pos = end + 3;
            continue;
        }
        // Tested before the skip of other "!" markup and searched for its own end marker, since
        // the section may contain ">".
        if (markup.starts_with("<![CDATA[")) {
            const std::size_t end = text.find("]]>", lt + 9);
            if (end == std::string_view::npos)
                break;
            if (CXmlElement* parent = top())
                parent->AddCData(std::string(text.substr(lt + 9, end - lt - 9)),
                                 static_cast<std::int32_t>(parent->ChildCount()));
            pos = end + 3;
            continue;
        }
        // The first ">" ends the tag, even inside a quoted value. Values set through the library
        // are not affected, because XmlEscape turns that character into an entity.
        const std::size_t gt = text.find('>', lt + 1);
        if (gt == std::string_view::npos)
            break;
        const std::string_view tag = text.substr(lt + 1, gt - lt - 1);
        pos = gt + 1;
        if (tag.starts_with('/')) {
            if (open.empty())
                continue;
            // Moved out and popped before top is asked, so that top gives the parent and not the
            // element itself.
            std::unique_ptr<CXmlElement> done = std::move(open.back());
            open.pop_back();
            if (CXmlElement* parent = top())
                parent->AdoptChild(std::move(done));
            else
                lastClosed = std::move(done);
            continue;
        }
        if (tag.starts_with('?') || tag.starts_with('!'))
            continue; // processing instructions and document types are not read
        if (open.empty())
            startSeen = true;
        auto element = elementFromTag(tag, top());
        if (tag.ends_with('/')) {
            if (CXmlElement* parent = top())
                parent->AdoptChild(std::move(element));
            else if (!firstEmpty)
                firstEmpty = std::move(element);
            continue;
        }
        // With 1024 elements open, the next one is dropped and the rest of the text left unread. A
        // self-closing element has been handled above, so it is still taken at this depth.
        if (open.size() >= kMaxDepth)
            break; // ends like an element without an end
        open.push_back(std::move(element));
    }
    // Elements still open are destroyed with the stack, finished children included, so the root
    // can be null after this status. It also replaces NoDeclaration.
    if (!open.empty())
        m_status = NoEnd;
    // The root is the last top-level element closed by an end tag; a self-closing one counts only
    // when there is none, and then the first.
    m_root = lastClosed ? std::move(lastClosed) : std::move(firstEmpty);
}

// Changes the document: the declaration is replaced whole, so the encoding and any byte order mark
// that a load kept are gone from it afterwards.
std::string CXmlDocument::Serialise()
{
    m_declaration.SetEncoding("UTF-8");
    std::string out = m_declaration.text + "\r\n";
    for (const CXmlItem& c : m_declaration.comments)
        if (c.Position() == 0)
            out += "<!--" + c.Raw() + "-->\r\n";
    if (m_root)
        m_root->Write(out, 0, true);
    for (const CXmlItem& c : m_declaration.comments)
        if (c.Position() != 0)
            out += "<!--" + c.Raw() + "-->\r\n";
    return out;
}

bool CXmlDocument::Save()
{
    if (!m_fileName)
        return false;
    const std::string bytes = Serialise();
    // A nonzero result means failure, hence the negation. The span only points into bytes, which
    // has to live until the call returns.
    return !replaceFileAtomically(
        *m_fileName, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), m_hook, m_mode);
}

} // namespace zxp::enterprise::xml
