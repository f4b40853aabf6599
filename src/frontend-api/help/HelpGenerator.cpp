// zxphelpgen: writes the help page that Help opens from the suite's own Markdown documentation.
//     zxphelpgen <output.html> <README.md> [<docs page.md>...]
// Each page becomes one section of a single HTML file, led by a table of contents. A link from one page
// to another (or to one of its headings) becomes a link inside the help page; a link into the source
// tree leaves only its text, since an installed suite has no source tree to point at; web and mail
// addresses stay as they are.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QUrl>

#include <cstdio>
#include <map>
#include <vector>

namespace {

struct Page
{
    QString file;   // the path as given
    QString key;    // the link target other pages use: "README.md", "docs/disks.md"
    QString anchor; // the page's own anchor in the help page
    QString title;  // its first heading
    int firstBlock = 0;
    int endBlock = 0;
};

// A heading's anchor as the documentation's links spell it: lower case, punctuation dropped, blanks
// as hyphens.
QString slug(const QString& heading)
{
    QString out;
    for (const QChar c : heading.toLower()) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            out += c;
        else if (c == QLatin1Char(' '))
            out += QLatin1Char('-');
    }
    return out;
}

QString htmlEscaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// The page a link of `from` points at, and the heading within it; nullptr for a link elsewhere.
const Page* linkedPage(const std::vector<Page>& pages, const Page& from, const QString& href, QString& fragment)
{
    const QUrl url(href);
    if (!url.isRelative() || href.startsWith(QLatin1Char('#'))) {
        if (href.startsWith(QLatin1Char('#'))) {
            fragment = href.mid(1);
            return &from;
        }
        return nullptr;
    }
    const QString path = url.path();
    fragment = url.fragment();
    const QString base = QFileInfo(from.key).path();
    const QString target = QFileInfo(base == QLatin1String(".") ? path : base + QLatin1Char('/') + path).filePath();
    const QString normal = QDir::cleanPath(target);
    for (const Page& p : pages) {
        if (p.key == normal)
            return &p;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: zxphelpgen <output.html> <README.md> [<page.md>...]\n");
        return 2;
    }

    // The README's folder is the top of the documentation: pages are known by their path from there.
    const QDir top = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteDir();
    std::vector<Page> pages;
    QTextDocument doc;
    QTextCursor cursor(&doc);
    for (int i = 2; i < argc; ++i) {
        Page page;
        page.file = QString::fromLocal8Bit(argv[i]);
        QFile in(page.file);
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "zxphelpgen: cannot read %s\n", argv[i]);
            return 1;
        }
        const QString text = QString::fromUtf8(in.readAll());
        page.key = QDir::cleanPath(top.relativeFilePath(QFileInfo(page.file).absoluteFilePath()));
        page.anchor = i == 2 ? QStringLiteral("top") : slug(QFileInfo(page.file).completeBaseName());
        cursor.movePosition(QTextCursor::End);
        if (i > 2)
            cursor.insertBlock();
        page.firstBlock = cursor.blockNumber();
        cursor.insertMarkdown(text, QTextDocument::MarkdownDialectGitHub);
        page.endBlock = doc.blockCount();
        // Text inserted after an earlier page begins in that page's last, empty block, which keeps its
        // own format: the page's opening heading gets its heading level back here.
        if (text.startsWith(QLatin1String("# "))) {
            QTextCursor first(doc.findBlockByNumber(page.firstBlock));
            QTextBlockFormat f = first.blockFormat();
            f.setHeadingLevel(1);
            first.setBlockFormat(f);
        }
        // The title as the reader sees it: the first heading's text, without its marks.
        page.title = QFileInfo(page.file).completeBaseName();
        for (int b = page.firstBlock; b < page.endBlock; ++b) {
            const QTextBlock block = doc.findBlockByNumber(b);
            if (block.blockFormat().headingLevel() > 0) {
                page.title = block.text();
                break;
            }
        }
        pages.push_back(page);
    }

    // Anchors: each page at its first block, each heading as "<page>-<heading>".
    std::map<QString, QString> headingAnchors; // "<page key>#<slug>" -> anchor
    for (const Page& page : pages) {
        for (int b = page.firstBlock; b < page.endBlock; ++b) {
            const QTextBlock block = doc.findBlockByNumber(b);
            QStringList names;
            if (b == page.firstBlock)
                names << page.anchor;
            if (block.blockFormat().headingLevel() > 0) {
                const QString s = slug(block.text());
                const QString name = page.anchor + QLatin1Char('-') + s;
                headingAnchors.emplace(page.key + QLatin1Char('#') + s, name);
                names << name;
            }
            if (names.isEmpty() || block.length() <= 1)
                continue;
            QTextCursor c(block);
            c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QTextCharFormat f;
            f.setAnchor(true);
            f.setAnchorNames(names);
            c.mergeCharFormat(f);
        }
    }

    // Links: kept inside the help page, or only their text where they lead into the source tree.
    for (const Page& page : pages) {
        for (int b = page.firstBlock; b < page.endBlock; ++b) {
            const QTextBlock block = doc.findBlockByNumber(b);
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                const QTextCharFormat format = fragment.charFormat();
                const QString href = format.anchorHref();
                if (href.isEmpty())
                    continue;
                const QUrl url(href);
                if (!url.isRelative() && !href.startsWith(QLatin1Char('#')))
                    continue; // a web or mail address
                QString part;
                const Page* target = linkedPage(pages, page, href, part);
                QTextCharFormat changed = format;
                if (target == nullptr) {
                    changed.setAnchor(false);
                    changed.setAnchorHref(QString());
                    changed.setForeground(QTextCharFormat().foreground());
                    changed.setFontUnderline(false);
                } else if (part.isEmpty()) {
                    changed.setAnchorHref(QLatin1Char('#') + target->anchor);
                } else if (const auto a = headingAnchors.find(target->key + QLatin1Char('#') + part);
                           a != headingAnchors.end()) {
                    changed.setAnchorHref(QLatin1Char('#') + a->second);
                } else {
                    // A heading that no longer exists: the page itself is the nearest true place.
                    std::fprintf(stderr, "zxphelpgen: %s links to a missing heading %s\n", qPrintable(page.key),
                                 qPrintable(href));
                    changed.setAnchorHref(QLatin1Char('#') + target->anchor);
                }
                QTextCursor c(&doc);
                c.setPosition(fragment.position());
                c.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
                c.setCharFormat(changed);
            }
        }
    }

    QString contents = QStringLiteral("<ul class=\"contents\">\n");
    for (const Page& page : pages) {
        contents += QStringLiteral("<li><a href=\"#%1\">%2</a></li>\n").arg(page.anchor, htmlEscaped(page.title));
    }
    contents += QStringLiteral("</ul>\n<hr />\n");

    doc.setMetaInformation(QTextDocument::DocumentTitle, QStringLiteral("Zentrox+ Help"));
    QString html = doc.toHtml();
    // The contents go right after the opening of the body, before the first page.
    const qsizetype body = html.indexOf(QLatin1String("<body"));
    const qsizetype bodyEnd = body < 0 ? -1 : html.indexOf(QLatin1Char('>'), body);
    if (bodyEnd < 0) {
        std::fprintf(stderr, "zxphelpgen: the page has no body\n");
        return 1;
    }
    html.insert(bodyEnd + 1, QStringLiteral("\n<h1>Zentrox+ Help</h1>\n") + contents);

    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(html.toUtf8()) < 0 || !out.flush()) {
        std::fprintf(stderr, "zxphelpgen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
