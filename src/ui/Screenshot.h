#pragma once
// Pictures of windows: a test or a person renders a dialog to a PNG file to look at it.
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace zxp::ui {

// Renders the widget as it would be on screen into a PNG file (a hidden widget is shown off
// screen for the moment it takes). False when nothing could be written.
bool saveScreenshot(QWidget* widget, const QString& pngPath);

// When ZXP_SCREENSHOT_DIR is set, saves the widget there as <name>.png and returns true; tests call
// it at their interesting moments so that a run with the variable set leaves pictures behind.
bool screenshotIfRequested(QWidget* widget, const QString& name);

// A window to render: `make` returns it ready to look at (a kit dialog already created).
struct GalleryEntry
{
    QString name;
    std::function<std::unique_ptr<QWidget>()> make;
};

// Renders every entry, or only those named in `only`, to <folder>/<name>.png; the paths written.
QStringList renderGallery(const std::vector<GalleryEntry>& entries, const QString& folder,
                          const QStringList& only = {});

// The body of a screenshot program: `prog [--out FOLDER] [--list] [NAME...]`. Returns the exit code.
int runGallery(const std::vector<GalleryEntry>& entries, const QStringList& arguments);

} // namespace zxp::ui
