/*
 * Renders widgets into PNG files and runs a small command-line gallery of them. runGallery reads
 * the arguments and checks the names, renderGallery builds one window at a time, and
 * saveScreenshot shows it, lets its events settle, grabs it and writes the file. A failure comes
 * back as false or as a path missing from the list; runGallery turns a shortfall into exit code 1
 * and bad arguments into 2.
 */
#include "ui/Screenshot.h"

#include "ui/Dialog.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QTextStream>

#include <cstdio>

namespace zxp::ui {
namespace {

void settle()
{
    // Deferred calls and layout requests of a freshly shown window run before the picture.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace

bool saveScreenshot(QWidget* widget, const QString& pngPath)
{
    if (!widget)
        return false;
    bool shownHere = false;
    if (!widget->isVisible()) {
        // The attribute has to be set before show(), or the window would appear on the desktop.
        // shownHere limits the undo below to a widget that was hidden on entry.
        widget->setAttribute(Qt::WA_DontShowOnScreen, true);
        widget->show();
        shownHere = true;
    }
    settle();
    QPixmap picture = widget->grab();
    if (shownHere) {
        widget->hide();
        widget->setAttribute(Qt::WA_DontShowOnScreen, false);
    }
    // QPixmap::save does not create folders, so missing ones are made first.
    QDir().mkpath(QFileInfo(pngPath).absolutePath());
    return !picture.isNull() && picture.save(pngPath, "PNG");
}

bool screenshotIfRequested(QWidget* widget, const QString& name)
{
    QString folder = qEnvironmentVariable("ZXP_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return false;
    return saveScreenshot(widget, QDir(folder).filePath(name + QStringLiteral(".png")));
}

QStringList renderGallery(const std::vector<GalleryEntry>& entries, const QString& folder, const QStringList& only)
{
    QStringList written;
    for (const GalleryEntry& e : entries) {
        if (!only.isEmpty() && !only.contains(e.name))
            continue;
        std::unique_ptr<QWidget> w = e.make();
        QString path = QDir(folder).filePath(e.name + QStringLiteral(".png"));
        if (w && saveScreenshot(w.get(), path))
            written << path;
        // A Dialog is taken down before its unique_ptr deletes it, also when the picture failed; a
        // null w gives a null d and is passed over.
        if (auto* d = dynamic_cast<Dialog*>(w.get()))
            d->DestroyWindow();
    }
    return written;
}

int runGallery(const std::vector<GalleryEntry>& entries, const QStringList& arguments)
{
    QString folder = QStringLiteral("screenshots");
    QStringList only;
    QTextStream out(stdout);
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // A trailing --out with no folder after it fails this test and ends in the usage branch
        // with 2.
        if (a == QLatin1String("--out") && i + 1 < arguments.size()) {
            folder = arguments[++i];
        } else if (a == QLatin1String("--list")) {
            for (const GalleryEntry& e : entries)
                out << e.name << '\n';
            return 0;
        } else if (a.startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "usage: %s [--out FOLDER] [--list] [NAME...]\n", qPrintable(arguments.value(0)));
            return 2;
        } else {
            only << a;
        }
    }
    // Names are checked before anything is rendered, so a misspelt one leaves no files behind.
    for (const QString& name : only) {
        bool known = false;
        for (const GalleryEntry& e : entries)
            known = known || e.name == name;
        if (!known) {
            std::fprintf(stderr, "unknown window: %s\n", qPrintable(name));
            return 2;
        }
    }
    QStringList written = renderGallery(entries, folder, only);
    for (const QString& p : written)
        out << p << '\n';
    std::size_t expected = only.isEmpty() ? entries.size() : static_cast<std::size_t>(only.size());
    return static_cast<std::size_t>(written.size()) == expected ? 0 : 1;
}

} // namespace zxp::ui
