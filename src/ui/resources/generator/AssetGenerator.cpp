// zxpassetgen: draws the suite's placeholder artwork and writes it, with the resource list that
// rcc compiles into the graphics-asset bundle, into one folder.
//     zxpassetgen <output folder>
// The pictures are ours and only stand in for real artwork; what binds is each asset's number
// and size, which the programs rely on (16 x 16 cells of the list image strip, 14 x 14 menu
// images, 32 x 32 status icons, the 11 x 12 key icon, the task dialogs' 16 x 16 arrows).
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <QTextStream>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>
#include <vector>

namespace {

enum class Art
{
    Banner,    // wide header band with a flat top-left corner (its colour becomes a brush)
    Watermark, // tall wizard side picture, flat top-left corner
    Brand,     // the suite's tall picture: a watermark whose top band carries the padlock and the
               // name, so that a banner strip cut from its top (login, key chooser) shows them too
    Picture,   // square dialog picture
    Strip,     // the list image strip
    Glyph,     // small menu, tool bar and indicator images
    Icon,      // round badge
    Overlay,   // small padlock on a transparent field
    BusyFrame, // one frame of the busy animation
    Splash,    // splash and About picture
    Animation, // a strip of square frames
    // The task dialogs' own icons.
    Arrow,       // command-link arrow (a lighter one while the mouse is over the link)
    Shield,      // elevation shield
    Error,       // red disc with a white cross
    Warning,     // amber triangle with an exclamation mark
    Information, // blue disc with an "i"
    // The enterprise client's own pictures.
    PopupBackground, // dark activity pop-up face with a lighter band
    OnBlack,         // a picture on black, the colour its control leaves out
};

// What an icon shows. Every icon has one: a badge that only carried its number told the user
// nothing, so an icon without a picture stops the build (see pictureOf).
enum class Motif
{
    None,
    Padlock,  // encryption
    Key,      // keys and key-files
    Person,   // users, pre-boot users
    Envelope, // sending
    Package,  // encrypted archives
    Shredder, // shredding
    Drive,    // disks and drives
    Document, // files
    Folder,   // folders
    Disc,     // optical discs
    Building, // the enterprise server
    Gear,     // settings
};

const char* motifName(Motif m)
{
    constexpr const char* kNames[] = {"none",  "padlock",  "key",    "person", "envelope", "package", "shredder",
                                      "drive", "document", "folder", "disc",   "building", "gear"};
    return kNames[static_cast<int>(m)];
}

struct Asset
{
    QString library; // "assets", "zxphcicn", "zxptaskdialog" or "zxploy2"
    QString type;    // bitmap, icon, png, anim
    int id;
    int width;
    int height;
    Art art;
    QString label = {};
    int frame = 0; // busy frames: the position in the turn
    Motif motif = Motif::None;
};

// The picture of each icon the suite shows, by library and number.
Motif pictureOf(const QString& library, int id)
{
    if (library == QLatin1String("zxploy2"))
        return Motif::Building;
    if (library == QLatin1String("zxphcicn"))
        return Motif::Shredder;
    if (library == QLatin1String("zxpsde"))
        return Motif::Drive;
    switch (id) {
    case 138: // the tray's key-file states
    case 139:
    case 140:
    case 141:
    case 145:
        return Motif::Key;
    case 144:
    case 146:
    case 148:
    case 209:
    case 210:
    case 211:
    case 212:
        return Motif::Document;
    case 149:
    case 150:
    case 151:
        return Motif::Person;
    case 152:
    case 198:
        return Motif::Folder;
    case 196:
        return Motif::Package;
    case 197:
        return Motif::Shredder;
    case 107:
    case 201:
    case 202:
    case 220:
    case 235:
    case 237:
    case 251:
    case 252:
        return Motif::Drive;
    case 239:
    case 240:
    case 241:
    case 242:
    case 244:
        return Motif::Disc;
    case 219:
    case 246:
    case 247:
        return Motif::Gear;
    case 213:
    case 214:
    case 215:
        return Motif::Envelope;
    default:
        return Motif::Padlock;
    }
}

QColor hueFor(int id, int saturation = 150, int value = 200)
{
    return QColor::fromHsv((id * 47) % 360, saturation, value);
}

const QColor kBrand(0x1F, 0x4E, 0x79); // the flat corner of the banner and side pictures

void drawLabel(QPainter& p, const QRect& r, const QString& text, int pixelSize, QColor colour = Qt::white,
               Qt::Alignment align = Qt::AlignCenter)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixelSize);
    f.setBold(true);
    p.setFont(f);
    p.setPen(colour);
    p.drawText(r, align, text);
}

// The task dialogs' icons: drawn on a 32-unit grid and scaled, so that both sizes read alike.
void drawTaskDialogIcon(QPainter& p, const Asset& a)
{
    p.scale(a.width / 32.0, a.height / 32.0);
    switch (a.art) {
    case Art::Arrow: {
        const QColor fill = a.id == 132 ? QColor(7, 74, 229) : QColor(30, 140, 60);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        QPainterPath arrow;
        arrow.moveTo(4, 12);
        arrow.lineTo(16, 12);
        arrow.lineTo(16, 4);
        arrow.lineTo(29, 16);
        arrow.lineTo(16, 28);
        arrow.lineTo(16, 20);
        arrow.lineTo(4, 20);
        arrow.closeSubpath();
        p.drawPath(arrow);
        break;
    }
    case Art::Shield: {
        QPainterPath shield;
        shield.moveTo(16, 2);
        shield.lineTo(28, 6);
        shield.cubicTo(28, 18, 24, 25, 16, 30);
        shield.cubicTo(8, 25, 4, 18, 4, 6);
        shield.closeSubpath();
        p.setPen(QPen(QColor(40, 60, 120), 1.5));
        p.setBrush(QColor(60, 110, 200));
        p.drawPath(shield);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(240, 190, 40));
        p.drawRect(QRectF(16, 5, 10, 10));
        p.drawRect(QRectF(6, 15, 10, 10));
        break;
    }
    case Art::Error:
        p.setPen(QPen(QColor(150, 20, 20), 1.5));
        p.setBrush(QColor(210, 40, 40));
        p.drawEllipse(QRectF(1.5, 1.5, 29, 29));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 10), QPointF(22, 22));
        p.drawLine(QPointF(22, 10), QPointF(10, 22));
        break;
    case Art::Warning: {
        QPainterPath triangle;
        triangle.moveTo(16, 2);
        triangle.lineTo(30, 29);
        triangle.lineTo(2, 29);
        triangle.closeSubpath();
        p.setPen(QPen(QColor(150, 100, 0), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(QColor(250, 190, 30));
        p.drawPath(triangle);
        p.setPen(QPen(QColor(30, 30, 30), 4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(16, 11), QPointF(16, 19));
        p.drawPoint(QPointF(16, 25));
        break;
    }
    case Art::Information:
        p.setPen(QPen(QColor(20, 60, 140), 1.5));
        p.setBrush(QColor(40, 110, 210));
        p.drawEllipse(QRectF(1.5, 1.5, 29, 29));
        p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
        p.drawPoint(QPointF(16, 9));
        p.drawLine(QPointF(16, 15), QPointF(16, 24));
        break;
    default:
        break;
    }
}

void drawPadlock(QPainter& p, QRectF r, QColor body)
{
    QRectF shackle(r.left() + r.width() * 0.25, r.top(), r.width() * 0.5, r.height() * 0.6);
    p.setPen(QPen(QColor(60, 60, 60), std::max(1.0, r.width() / 8)));
    p.setBrush(Qt::NoBrush);
    p.drawArc(shackle, 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawRect(QRectF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.4, r.width() * 0.7, r.height() * 0.55));
}

// An icon's picture in white on its badge, drawn on a 32-unit grid so that every size reads alike.
void drawMotif(QPainter& p, Motif motif, QSizeF size)
{
    p.save();
    p.scale(size.width() / 32.0, size.height() / 32.0);
    const QPen line(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    switch (motif) {
    case Motif::None:
    case Motif::Padlock:
        drawPadlock(p, QRectF(9, 7, 14, 18), Qt::white);
        break;
    case Motif::Key:
        p.drawEllipse(QRectF(6, 11, 9, 9));
        p.drawLine(QPointF(15, 15.5), QPointF(26, 15.5));
        p.drawLine(QPointF(23, 15.5), QPointF(23, 20));
        p.drawLine(QPointF(26, 15.5), QPointF(26, 19));
        break;
    case Motif::Person:
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(12, 6, 8, 8));
        p.drawChord(QRectF(8, 16, 16, 16), 0, 180 * 16);
        break;
    case Motif::Envelope:
        p.drawRect(QRectF(7, 10, 18, 13));
        p.drawPolyline(QPolygonF({QPointF(7, 10), QPointF(16, 17), QPointF(25, 10)}));
        break;
    case Motif::Package:
        p.drawRect(QRectF(8, 11, 16, 13));
        p.drawLine(QPointF(8, 11), QPointF(11, 7));
        p.drawLine(QPointF(24, 11), QPointF(21, 7));
        p.drawLine(QPointF(11, 7), QPointF(21, 7));
        p.drawLine(QPointF(16, 11), QPointF(16, 24));
        break;
    case Motif::Shredder:
        p.drawRect(QRectF(7, 8, 18, 7));
        for (double x : {10.0, 14.0, 18.0, 22.0})
            p.drawLine(QPointF(x, 17), QPointF(x, 25));
        break;
    case Motif::Drive:
        p.drawRoundedRect(QRectF(6, 11, 20, 10), 2, 2);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 230, 120));
        p.drawEllipse(QRectF(20, 14.5, 3, 3));
        break;
    case Motif::Document:
        p.drawPolygon(QPolygonF({QPointF(9, 6), QPointF(19, 6), QPointF(24, 11), QPointF(24, 26), QPointF(9, 26)}));
        p.drawLine(QPointF(12, 15), QPointF(21, 15));
        p.drawLine(QPointF(12, 20), QPointF(21, 20));
        break;
    case Motif::Folder:
        p.drawPolygon(QPolygonF(
            {QPointF(6, 10), QPointF(13, 10), QPointF(15, 12), QPointF(26, 12), QPointF(26, 24), QPointF(6, 24)}));
        break;
    case Motif::Disc:
        p.drawEllipse(QRectF(6, 6, 20, 20));
        p.drawEllipse(QRectF(13.5, 13.5, 5, 5));
        break;
    case Motif::Building:
        p.drawRect(QRectF(9, 6, 14, 20));
        for (double y : {10.0, 15.0, 20.0}) {
            p.drawPoint(QPointF(13, y));
            p.drawPoint(QPointF(19, y));
        }
        break;
    case Motif::Gear:
        p.drawEllipse(QRectF(11, 11, 10, 10));
        for (int i = 0; i < 8; ++i) {
            const double a = i * std::numbers::pi / 4;
            p.drawLine(QPointF(16 + 7 * std::cos(a), 16 + 7 * std::sin(a)),
                       QPointF(16 + 10 * std::cos(a), 16 + 10 * std::sin(a)));
        }
        break;
    }
    p.restore();
}

// One 16 x 16 cell of the list strip. The cells the lists use get a recognisable glyph; the rest
// a plain marker. Unused pixels stay transparent.
void drawStripCell(QPainter& p, int index)
{
    QRectF c(1, 1, 14, 14);
    p.setRenderHint(QPainter::Antialiasing);
    switch (index) {
    case 2: // default key: a key
        p.setPen(QPen(QColor(200, 150, 0), 2));
        p.drawEllipse(QRectF(1.5, 5, 6, 6));
        p.drawLine(QPointF(7.5, 8), QPointF(15, 8));
        p.drawLine(QPointF(13, 8), QPointF(13, 11));
        break;
    case 5: // used slot
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 120, 200));
        p.drawRoundedRect(c.adjusted(1, 1, -1, -1), 3, 3);
        break;
    case 6: // empty slot
        p.setPen(QPen(QColor(120, 120, 120), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(c.adjusted(1.5, 1.5, -1.5, -1.5), 3, 3);
        break;
    case 12: // terminator, non-zero
    case 14: // terminator, zero
        p.setPen(Qt::NoPen);
        p.setBrush(index == 12 ? QColor(200, 60, 60) : QColor(120, 120, 120));
        p.drawEllipse(c.adjusted(3, 3, -3, -3));
        break;
    case 24: // token, locked
        drawPadlock(p, c, QColor(200, 60, 60));
        break;
    case 25: // token, time-locked
        p.setPen(QPen(QColor(200, 120, 0), 1.5));
        p.setBrush(Qt::white);
        p.drawEllipse(c.adjusted(1, 1, -1, -1));
        p.drawLine(QPointF(8, 8), QPointF(8, 4));
        p.drawLine(QPointF(8, 8), QPointF(11, 9));
        break;
    default:
        if (index >= 23 && index <= 35) { // tokens
            p.setPen(Qt::NoPen);
            p.setBrush(index == 35 ? QColor(40, 150, 60) : hueFor(index));
            p.drawRoundedRect(QRectF(2, 4, 12, 8), 2, 2);
            p.setBrush(Qt::white);
            p.drawEllipse(QRectF(4, 6.5, 3, 3));
        } else {
            p.setPen(Qt::NoPen);
            p.setBrush(hueFor(index, 90, 210));
            p.drawRect(QRectF(5, 5, 6, 6));
        }
        break;
    }
}

QImage draw(const Asset& a)
{
    QImage img(a.width, a.height, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QRect all(0, 0, a.width, a.height);
    switch (a.art) {
    case Art::Banner: {
        p.fillRect(all, kBrand);
        QLinearGradient g(0, 0, a.width, 0);
        g.setColorAt(0.0, kBrand);
        g.setColorAt(1.0, hueFor(a.id, 120, 230));
        p.fillRect(QRect(a.width / 3, 0, a.width - a.width / 3, a.height), g);
        drawLabel(p, all, a.label, a.height / 3);
        break;
    }
    case Art::Watermark: {
        p.fillRect(all, kBrand);
        QLinearGradient g(0, 0, 0, a.height);
        g.setColorAt(0.0, kBrand);
        g.setColorAt(1.0, hueFor(a.id, 120, 230));
        p.fillRect(QRect(0, a.height / 4, a.width, a.height - a.height / 4), g);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 60));
        p.drawEllipse(QPointF(a.width / 2.0, a.height * 0.55), a.width * 0.35, a.width * 0.35);
        drawLabel(p, QRect(0, a.height - 60, a.width, 40), a.label, 16);
        break;
    }
    case Art::Brand: {
        p.fillRect(all, kBrand);
        QLinearGradient g(0, 0, 0, a.height);
        g.setColorAt(0.0, kBrand);
        g.setColorAt(1.0, hueFor(a.id, 120, 230));
        p.fillRect(QRect(0, a.height / 4, a.width, a.height - a.height / 4), g);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 60));
        p.drawEllipse(QPointF(a.width / 2.0, a.height * 0.55), a.width * 0.35, a.width * 0.35);
        // The band: what the narrowest banner strip shows of the picture scaled to its width. The
        // padlock keeps clear of the corner, whose colour the strips take for their brush.
        const double band = a.width / 12.0;
        drawPadlock(p, QRectF(band * 0.4, band * 0.18, band * 0.7, band * 0.7), QColor(250, 250, 250));
        drawLabel(p, QRect(int(band * 1.4), 0, a.width, int(band)), a.label, int(band * 0.62), Qt::white,
                  Qt::AlignLeft | Qt::AlignVCenter);
        p.setPen(QPen(QColor(255, 255, 255, 140), std::max(1.0, band / 14)));
        p.drawLine(QPointF(band * 0.35, band * 1.08), QPointF(a.width - band * 0.35, band * 1.08));
        break;
    }
    case Art::Picture:
        p.setPen(Qt::NoPen);
        p.setBrush(hueFor(a.id));
        p.drawRoundedRect(QRectF(all).adjusted(2, 2, -2, -2), a.width / 6.0, a.height / 6.0);
        drawPadlock(p, QRectF(all).adjusted(a.width * 0.25, a.height * 0.2, -a.width * 0.25, -a.height * 0.2),
                    QColor(250, 250, 250));
        break;
    case Art::Strip:
        for (int i = 0; i * 16 < a.width; ++i) {
            p.save();
            p.translate(i * 16, 0);
            drawStripCell(p, i);
            p.restore();
        }
        break;
    case Art::Glyph:
        p.setPen(QPen(hueFor(a.id, 160, 150), 1));
        p.setBrush(hueFor(a.id, 120, 230));
        p.drawRoundedRect(QRectF(all).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
        if (a.width >= 14)
            drawLabel(p, all, a.label, a.height - 4, QColor(30, 30, 30));
        break;
    case Art::Icon: {
        QColor fill = hueFor(a.id);
        p.setPen(QPen(fill.darker(140), std::max(1, a.width / 16)));
        p.setBrush(fill);
        p.drawEllipse(QRectF(all).adjusted(1, 1, -1, -1));
        drawMotif(p, a.motif, QSizeF(a.width, a.height));
        break;
    }
    case Art::Overlay:
        drawPadlock(p, QRectF(0, a.height / 2.0, a.width / 2.0, a.height / 2.0), QColor(220, 170, 0));
        break;
    case Art::BusyFrame: {
        QRectF ring = QRectF(all).adjusted(a.width / 8.0, a.height / 8.0, -a.width / 8.0, -a.height / 8.0);
        p.setPen(QPen(QColor(200, 200, 200), a.width / 8.0));
        p.drawEllipse(ring);
        p.setPen(QPen(QColor(40, 120, 200), a.width / 8.0, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(ring, 90 * 16 - a.frame * 15 * 16, -90 * 16);
        break;
    }
    case Art::Splash: {
        QLinearGradient g(0, 0, a.width, a.height);
        g.setColorAt(0.0, kBrand);
        g.setColorAt(1.0, QColor(0x5B, 0x9B, 0xD5));
        p.fillRect(all, g);
        drawLabel(p, all.adjusted(0, 0, 0, -a.height / 4), QStringLiteral("Zentrox+"), a.height / 5);
        if (!a.label.isEmpty())
            drawLabel(p, all.adjusted(0, a.height / 2, 0, 0), a.label, a.height / 10, QColor(255, 210, 80));
        break;
    }
    case Art::Arrow:
    case Art::Shield:
    case Art::Error:
    case Art::Warning:
    case Art::Information:
        drawTaskDialogIcon(p, a);
        break;
    case Art::PopupBackground: {
        QLinearGradient g(0, 0, 0, a.height);
        g.setColorAt(0.0, QColor(0x2A, 0x30, 0x3A));
        g.setColorAt(1.0, QColor(0x10, 0x12, 0x18));
        p.fillRect(all, g);
        p.setPen(QPen(QColor(0x4A, 0x6F, 0x9A), 1));
        p.drawLine(0, 0, a.width, 0);
        p.fillRect(QRect(0, a.height - a.height / 5, a.width, a.height / 5), QColor(0x08, 0x09, 0x0C));
        break;
    }
    case Art::OnBlack:
        p.fillRect(all, Qt::black);
        p.setPen(Qt::NoPen);
        p.setBrush(hueFor(a.id));
        p.drawEllipse(QRectF(all).adjusted(2, 2, -2, -2));
        drawPadlock(p, QRectF(all).adjusted(a.width * 0.28, a.height * 0.22, -a.width * 0.28, -a.height * 0.22),
                    QColor(250, 250, 250));
        break;
    case Art::Animation: {
        int edge = a.height;
        for (int f = 0; f * edge < a.width; ++f) {
            p.save();
            p.translate(f * edge, 0);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(230, 230, 230));
            p.drawRoundedRect(QRectF(4, 10, edge - 8, edge - 20), 4, 4);
            p.setBrush(QColor(40, 120, 200));
            double w = (edge - 12) * (f + 1) / double(a.width / edge);
            p.drawRoundedRect(QRectF(6, 12, w, edge - 24), 3, 3);
            p.restore();
        }
        break;
    }
    }
    p.end();
    return img;
}

std::vector<Asset> catalogue()
{
    std::vector<Asset> v;
    auto bitmap = [&](int id, int w, int h, Art art, QString label = {}) {
        v.push_back({QStringLiteral("assets"), QStringLiteral("bitmap"), id, w, h, art, label});
    };
    auto png = [&](int id, int w, int h, Art art, QString label = {}) {
        v.push_back({QStringLiteral("assets"), QStringLiteral("png"), id, w, h, art, label});
    };
    // Icons: the main image at 32 x 32 and a 16 x 16 companion.
    auto icon = [&](int id, Art art = Art::Icon) {
        v.push_back({QStringLiteral("assets"), QStringLiteral("icon"), id, 32, 32, art});
        v.push_back({QStringLiteral("assets"), QStringLiteral("icon"), id, 16, 16, art});
    };

    bitmap(155, 48, 48, Art::Picture);
    for (int id : {157, 163, 167, 169, 174, 176, 180, 187})
        bitmap(id, 16, 16, Art::Glyph);
    bitmap(161, 14, 14, Art::Glyph, QStringLiteral("Z"));
    bitmap(170, 328, 628, Art::Brand, QStringLiteral("Zentrox+"));
    bitmap(181, 36 * 16, 16, Art::Strip);
    bitmap(182, 500, 60, Art::Banner, QStringLiteral("Key Manager"));
    bitmap(185, 64, 64, Art::Picture);
    bitmap(192, 164, 314, Art::Watermark, QStringLiteral("Key-File"));
    bitmap(199, 14, 14, Art::Glyph, QStringLiteral("S"));
    bitmap(234, 500, 60, Art::Banner, QStringLiteral("Virtual Disks"));
    bitmap(243, 164, 314, Art::Watermark, QStringLiteral("Optical"));
    bitmap(763, 16, 16, Art::Glyph, QStringLiteral("1"));
    bitmap(764, 16, 16, Art::Glyph, QStringLiteral("A"));

    for (int id : {105, 107, 108, 111, 138, 139, 140, 141, 144, 146, 148, 149, 150, 151, 152, 196, 197,
                   198, 201, 202, 219, 220, 235, 237, 239, 240, 241, 242, 244, 246, 247, 251, 252})
        icon(id);
    for (int id : {193, 194, 221})
        icon(id, Art::Overlay);
    for (int id = 112; id <= 135; ++id) {
        for (int edge : {32, 16}) {
            Asset a{QStringLiteral("assets"), QStringLiteral("icon"), id, edge, edge, Art::BusyFrame};
            a.frame = id - 112;
            v.push_back(a);
        }
    }
    v.push_back({QStringLiteral("assets"), QStringLiteral("icon"), 145, 11, 12, Art::Icon});
    v.push_back({QStringLiteral("zxphcicn"), QStringLiteral("icon"), 1, 32, 32, Art::Icon});
    v.push_back({QStringLiteral("zxphcicn"), QStringLiteral("icon"), 1, 16, 16, Art::Icon});
    // The task dialogs' own icons: the arrows at 16 x 16 only, the others at 32 and 16.
    for (int id : {130, 132})
        v.push_back({QStringLiteral("zxptaskdialog"), QStringLiteral("icon"), id, 16, 16, Art::Arrow});
    for (auto [id, art] : {std::pair{131, Art::Shield}, std::pair{201, Art::Error}, std::pair{204, Art::Warning},
                           std::pair{205, Art::Information}}) {
        for (int edge : {32, 16})
            v.push_back({QStringLiteral("zxptaskdialog"), QStringLiteral("icon"), id, edge, edge, art});
    }

    for (int id : {207, 208, 209, 210, 211, 212, 213, 214, 215, 217, 218, 248})
        png(id, 32, 32, Art::Icon);
    png(228, 64, 64, Art::Overlay);
    png(232, 400, 250, Art::Splash);
    png(236, 400, 250, Art::Splash, QStringLiteral("BETA"));
    png(233, 48, 48, Art::Picture);

    v.push_back({QStringLiteral("assets"), QStringLiteral("anim"), 101, 8 * 48, 48, Art::Animation});
    // The enterprise client's pictures: its tray and dialog icons (201 heads the key-file update
    // question), the activity pop-up's face (306 x 76) and picture (32 x 32, black left out), and the
    // banner of its main window (299 x 31).
    for (int id : {128, 149, 201}) {
        for (int edge : {48, 32, 16})
            v.push_back({QStringLiteral("zxploy2"), QStringLiteral("icon"), id, edge, edge, Art::Icon});
    }
    v.push_back({QStringLiteral("zxploy2"), QStringLiteral("bitmap"), 153, 306, 76, Art::PopupBackground});
    v.push_back({QStringLiteral("zxploy2"), QStringLiteral("bitmap"), 154, 32, 32, Art::OnBlack});
    v.push_back({QStringLiteral("zxploy2"), QStringLiteral("png"), 133, 299, 31, Art::Banner,
                 QStringLiteral("Enterprise Deployment")});
    // The standalone disk encryption tool's own icon (its title bar, its user dialogs).
    for (int edge : {48, 32, 16})
        v.push_back({QStringLiteral("zxpsde"), QStringLiteral("icon"), 133, edge, edge, Art::Icon});
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: zxpassetgen <output folder>\n");
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "zxpassetgen: cannot create %s\n", argv[1]);
        return 1;
    }

    // The first image of an id is its main image; further sizes of the same icon get @WxH.
    QString qrc = QStringLiteral("<!DOCTYPE RCC><RCC version=\"1.0\">\n");
    QString currentPrefix;
    QStringList seen;
    // What each badge icon shows, by resource path, for the programs' tests to ask the bundle.
    QString pictures;
    for (Asset a : catalogue()) {
        if (a.art == Art::Icon) {
            a.motif = pictureOf(a.library, a.id);
            const QString key = QStringLiteral("/%1/%2/%3").arg(a.library, a.type).arg(a.id);
            if (!pictures.contains(key + QLatin1Char(' ')))
                pictures += key + QLatin1Char(' ') + QLatin1String(motifName(a.motif)) + QLatin1Char('\n');
        }
        QString base = QStringLiteral("%1/%2/%3").arg(a.library, a.type).arg(a.id);
        QString alias = seen.contains(base)
                            ? QStringLiteral("%1/%2@%3x%4.png").arg(a.type).arg(a.id).arg(a.width).arg(a.height)
                            : QStringLiteral("%1/%2.png").arg(a.type).arg(a.id);
        seen.append(base);
        QString file = a.library + QLatin1Char('/') + alias;
        if (!out.mkpath(QFileInfo(out.filePath(file)).path()) || !draw(a).save(out.filePath(file), "PNG")) {
            std::fprintf(stderr, "zxpassetgen: cannot write %s\n", qPrintable(out.filePath(file)));
            return 1;
        }
        if (a.library != currentPrefix) {
            if (!currentPrefix.isEmpty())
                qrc += QStringLiteral("</qresource>\n");
            qrc += QStringLiteral("<qresource prefix=\"/%1\">\n").arg(a.library);
            currentPrefix = a.library;
        }
        qrc += QStringLiteral("  <file alias=\"%1\">%2</file>\n").arg(alias, file);
    }
    qrc += QStringLiteral("</qresource>\n<qresource prefix=\"/assets\">\n"
                          "  <file alias=\"pictures.txt\">pictures.txt</file>\n</qresource>\n</RCC>\n");
    QFile pictureList(out.filePath(QStringLiteral("pictures.txt")));
    if (!pictureList.open(QIODevice::WriteOnly | QIODevice::Truncate) || pictureList.write(pictures.toUtf8()) < 0) {
        std::fprintf(stderr, "zxpassetgen: cannot write the list of pictures\n");
        return 1;
    }

    QFile list(out.filePath(QStringLiteral("assets.qrc")));
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate) || list.write(qrc.toUtf8()) < 0) {
        std::fprintf(stderr, "zxpassetgen: cannot write the resource list\n");
        return 1;
    }
    return 0;
}
