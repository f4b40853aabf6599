/*
 * Puts the fading pop-up on screen and draws it. CAlertDialog is both the dialog and the window
 * that AlertFade drives: timer ticks and mouse events go into m_fade, and its decisions come back
 * through applyAlpha, placeWindow, showWindow and hideWindow. Painting asks the style first and
 * falls back to the dialog's own face. The style needs PrepareWindow before it has a background to
 * paint. CZXPAlert fills in the controls, and its CKnightRider bar runs on a timer of its own,
 * apart from the fade.
 */
#include "enterprise/dialogs/AlertPopup.h"

#include "enterprise/dialogs/EsResources.h"
#include "ui/SystemLook.h"
#include "ui/resources/GraphicsAssets.h"

#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

namespace zxp::enterprise::dialogs {

using ui::Control;
using ui::ControlKind;
using namespace ui::ControlFlag;

namespace {

// Bar only reserves a rectangle, into which OnInitDialog puts a CKnightRider. The X texts of Title
// and Status stay until other text is set.
constexpr Control kAlertControls[] = {
    {.id = CZXPAlert::Picture, .kind = ControlKind::Picture, .rect = {7, 8, 21, 20}},
    {.id = CZXPAlert::Title,
     .kind = ControlKind::Static,
     .text = u"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
     .rect = {36, 8, 164, 10},
     .flags = Bold},
    {.id = CZXPAlert::Status,
     .kind = ControlKind::Static,
     .text = u"XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX",
     .rect = {36, 24, 167, 8}},
    {.id = CZXPAlert::Bar, .kind = ControlKind::Placeholder, .rect = {8, 36, 192, 4}},
};

constexpr ui::DialogTemplate kAlertTemplate{.id = CZXPAlert::kTemplateId,
                                            .caption = u"Zentrox+ Enterprise Deployment Client",
                                            .size = {204, 45},
                                            .controls = kAlertControls,
                                            .module = nullptr,
                                            .style = ui::DialogStyle::Popup | ui::DialogStyle::Topmost};

// The template is a compile-time constant, but its module is known only at run time, so the first
// call makes a copy and fills it in. The copy is static, so the reference stays valid for the
// dialogs built from it.
const ui::DialogTemplate& alertTemplate()
{
    static const ui::DialogTemplate t = [] {
        ui::DialogTemplate copy = kAlertTemplate;
        copy.module = &esResources();
        return copy;
    }();
    return t;
}

} // namespace

// ---- style ----

void CAlertStyleWinamp::Update(QWidget*, QPainter&) {}

// Returns false until PrepareWindow has loaded a bitmap, which makes CAlertDialog::paintEvent draw
// the plain dialog face instead.
bool CAlertStyleWinamp::PaintBackground(QWidget* window, QPainter& painter)
{
    if (m_background.isNull() || window == nullptr)
        return false;
    // The face covers the whole pop-up, whose size follows the dialog font here.
    painter.drawImage(window->rect(), m_background);
    return true;
}

// The mask is cut from the window's size at this moment, so the window must have its final size by
// now; a later resize needs another call.
void CAlertStyleWinamp::PrepareWindow(QWidget* window)
{
    if (window == nullptr)
        return;
    QPainterPath shape;
    // kCornerEllipse is the full width of the corner ellipse while addRoundedRect takes radii, so
    // 12 is passed as 6.
    shape.addRoundedRect(QRectF(0, 0, window->width(), window->height()), kCornerEllipse / 2.0, kCornerEllipse / 2.0);
    window->setMask(QRegion(shape.toFillPolygon().toPolygon()));
    m_background = esBitmap(kPopupBackgroundBitmap);
}

// ---- bar ----

CKnightRider::CKnightRider(QWidget* parent) : QWidget(parent)
{
    m_timer.setInterval(kStepMs);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Step(); });
}

// With count 20 the position climbs to 19, turns, comes down to 0 and turns again, so each end is
// lit for one step. With count 1 both turns land on 0 and the block stays lit.
void CKnightRider::Step()
{
    position += step;
    if (position > 0 && position >= count - 1) {
        position = count - 1;
        step = -1;
    } else if (position <= 0) {
        position = 0;
        step = 1;
    }
    update();
}

// Only the timer starts and stops with visibility; position and step are kept, so the sweep goes
// on from where it was.
void CKnightRider::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void CKnightRider::hideEvent(QHideEvent* event)
{
    // A hidden bar (or a hidden pop-up) has nothing to animate.
    m_timer.stop();
    QWidget::hideEvent(event);
}

void CKnightRider::paintEvent(QPaintEvent*)
{
    if (count <= 0)
        return;
    QPainter p(this);
    // Each block gets an equal whole-pixel share of the width, less the gap: 202 pixels for 20
    // blocks gives 10 each, so 8 for the block and 2 for the gap. A bar too narrow or too low for
    // this draws nothing.
    const int w = width() / count - gap;
    const int top = 1;
    const int bottom = height() - 2;
    if (w <= 0 || bottom <= top)
        return;
    // First pass: a black edge below and to the right of each block. Width 0 is Qt's cosmetic pen,
    // one pixel wide at any scale.
    p.setPen(QPen(Qt::black, 0));
    for (int i = 0, x = 2; i < count; ++i, x += w + gap) {
        p.drawLine(x, bottom, x + w, bottom);
        p.drawLine(x + w, bottom, x + w, top);
    }
    p.setPen(QPen(palette().color(QPalette::Dark), 0));
    for (int i = 0, x = 2; i < count; ++i, x += w + gap) {
        p.setBrush(i == position ? litColour : blockColour);
        // drawRect's outline reaches one pixel past the given width and height, so the sizes are
        // cut by one to end just short of the black edge.
        p.drawRect(QRect(x, top, w - 1, bottom - top - 1));
    }
}

// ---- the fading dialog ----

CAlertDialog::CAlertDialog(const ui::DialogTemplate& t, QWidget* parent) : ui::Dialog(t, parent)
{
    // A notice, not a window to work in: no frame, no task bar entry, never the focus.
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    // Without tracking, Qt sends move events only while a button is held, and a plain hover would
    // not reach mouseMoveEvent.
    setMouseTracking(true);
}

CAlertDialog::~CAlertDialog() = default;

// Gives the new window the alpha the fade already holds, which may have been set before the window
// existed.
bool CAlertDialog::OnInitDialog()
{
    applyAlpha(fade().alpha());
    return true;
}

void CAlertDialog::OnTimer(int id)
{
    m_fade.OnTimer(id);
}

void CAlertDialog::applyAlpha(int alpha)
{
    if (ui::windowOpacityAvailable())
        setWindowOpacity(alpha / 255.0);
}

// Flush with the bottom and one pixel short of the right edge: an area of 1920 x 1040 at 0,0 and a
// window of 300 x 80 give 1619,960. Adding x and width avoids QRect::right(), which is one less
// than that sum.
QPoint CAlertDialog::popupPosition(const QRect& availableArea, const QSize& size)
{
    return {availableArea.x() + availableArea.width() - size.width() - 1,
            availableArea.y() + availableArea.height() - size.height()};
}

void CAlertDialog::placeWindow()
{
    // Prefers the parent's screen, then the primary one. With no screen at all the window stays
    // where it is and is only raised.
    QScreen* screen = parentWidget() != nullptr ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen != nullptr)
        move(popupPosition(screen->availableGeometry(), size()));
    raise();
}

void CAlertDialog::showWindow()
{
    show();
    raise();
}

// Both values are in global coordinates. The test uses the whole rectangle, so a corner cut off by
// the style's mask still counts as inside.
bool CAlertDialog::cursorInside() const
{
    return frameGeometry().contains(QCursor::pos());
}

void CAlertDialog::paintEvent(QPaintEvent* event)
{
    if (style == nullptr) {
        ui::Dialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    style->Update(this, painter);
    if (!style->PaintBackground(this, painter)) {
        // Only one painter may be active on a widget, so this one ends before the base class
        // paints.
        painter.end();
        ui::Dialog::paintEvent(event);
    }
}

// Enter and move events both report the cursor; AlertFade ignores repeats while it already counts
// the cursor as over the pop-up.
void CAlertDialog::enterEvent(QEnterEvent* event)
{
    m_fade.MouseMove();
    ui::Dialog::enterEvent(event);
}

void CAlertDialog::mouseMoveEvent(QMouseEvent* event)
{
    m_fade.MouseMove();
    ui::Dialog::mouseMoveEvent(event);
}

// ---- the client's pop-up ----

const QColor CZXPAlert::kWhite(255, 255, 255);
const QColor CZXPAlert::kFailed(255, 0, 0);
const QColor CZXPAlert::kSucceeded(0, 255, 0);

CZXPAlert::CZXPAlert(QWidget* parent) : CAlertDialog(alertTemplate(), parent) {}

bool CZXPAlert::OnInitDialog()
{
    CAlertDialog::OnInitDialog();
    SetLabelColour(Title, kWhite);
    SetLabelColour(Status, kWhite);

    auto* bar = new CKnightRider(this);
    bar->litColour = QColor(30, 137, 229);
    bar->blockColour = QColor(14, 9, 5);
    bar->count = 20;
    bar->step = 1;
    // One place before the first block, so no block is lit until the first Step moves to 0.
    bar->position = -1;
    m_bar = static_cast<CKnightRider*>(replaceControl(Bar, bar));

    // Bitmap 154 with black as its transparent colour, at its own size.
    const std::vector<QImage> cells = ui::res::cutImageList(esBitmap(kPopupPictureBitmap), 32, qRgb(0, 0, 0));
    // An empty list gives a null image, and the picture control is then left untouched.
    m_picture = cells.empty() ? QImage() : cells.front();
    if (QWidget* picture = item(Picture); picture != nullptr && !m_picture.isNull()) {
        picture->resize(m_picture.size());
        setBitmap(Picture, m_picture);
    }
    return true;
}

// Changes only the text colour in a copy of the label's palette and keeps its other colours. An id
// without a control is ignored.
void CZXPAlert::SetLabelColour(int id, const QColor& colour)
{
    QWidget* label = item(id);
    if (label == nullptr)
        return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->update();
}

// An invalid QColor means there is no such control.
QColor CZXPAlert::labelColour(int id) const
{
    QWidget* label = item(id);
    return label != nullptr ? label->palette().color(QPalette::WindowText) : QColor();
}

// A press of any button counts. The base class handles it first, while the pop-up is still
// visible.
void CZXPAlert::mousePressEvent(QMouseEvent* event)
{
    CAlertDialog::mousePressEvent(event);
    fade().Click();
}

} // namespace zxp::enterprise::dialogs
