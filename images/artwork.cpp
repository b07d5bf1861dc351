#include "images/artwork.h"

#include "layout/lockboxlayout.h"
#include "layout/scannerlayout.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace artwork {
namespace {

// Blank canvas of the exact size the window expects. The BMP files carry no
// alpha, so everything is painted onto an opaque image.
QImage canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    return image;
}

void beginPainting(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Pixel sizes, not points: the pictures must come out the same whatever
// resolution the offscreen platform reports.
QFont font(const QString& family, int pixelSize, bool bold = false)
{
    QFont f(family);
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    f.setStyleStrategy(QFont::PreferAntialias);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QLinearGradient vertical(const QRectF& r, const QColor& top, const QColor& bottom)
{
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    return g;
}

// A 1-pixel line lands on whole pixels only when drawn through pixel centres.
QRectF crisp(const QRect& r)
{
    return QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5);
}

struct ButtonLook
{
    QColor faceTop;
    QColor faceBottom;
    QColor border;
    qreal radius;
};

// Light, slightly raised buttons: the windows write black text on them, so
// the face stays bright from top to bottom.
const ButtonLook kLightButton{QColor(0xFF, 0xFF, 0xFF), QColor(0xD9, 0xE2, 0xEC),
                              QColor(0x6E, 0x82, 0x9C), 3.0};

void drawButton(QPainter& painter, const QRect& area, const ButtonLook& look)
{
    painter.save();
    const QRectF body = crisp(area);

    // Soft shadow one pixel below, so the shape lifts off a light background.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x1A, 0x2A, 0x40, 40));
    painter.drawRoundedRect(body.translated(0, 1.0).adjusted(-0.5, 0, 0.5, 0.5), look.radius + 0.5,
                            look.radius + 0.5);

    painter.setBrush(vertical(body, look.faceTop, look.faceBottom));
    painter.setPen(QPen(look.border, 1.0));
    painter.drawRoundedRect(body, look.radius, look.radius);

    // Inner highlight along the top edge gives the face its bevel.
    painter.setBrush(Qt::NoBrush);
    QLinearGradient shine(body.topLeft(), body.bottomLeft());
    shine.setColorAt(0, QColor(255, 255, 255, 220));
    shine.setColorAt(0.6, QColor(255, 255, 255, 0));
    painter.setPen(QPen(QBrush(shine), 1.0));
    painter.drawRoundedRect(body.adjusted(1, 1, -1, -1), look.radius - 1, look.radius - 1);
    painter.restore();
}

void drawButtonCaption(QPainter& painter, const QRect& area, const QString& caption,
                       const QFont& captionFont, const QColor& colour)
{
    painter.save();
    painter.setFont(captionFont);
    // An engraved line under the caption keeps it crisp on the bright face.
    painter.setPen(QColor(255, 255, 255, 170));
    painter.drawText(QRectF(area).translated(0, 1), Qt::AlignCenter, caption);
    painter.setPen(colour);
    painter.drawText(QRectF(area), Qt::AlignCenter, caption);
    painter.restore();
}

QPainterPath shieldPath(const QRectF& r)
{
    auto at = [&r](qreal fx, qreal fy) {
        return QPointF(r.left() + fx * r.width(), r.top() + fy * r.height());
    };
    QPainterPath p;
    p.moveTo(at(0.5, 0.0));
    p.cubicTo(at(0.64, 0.09), at(0.82, 0.13), at(1.0, 0.13));
    p.lineTo(at(1.0, 0.46));
    p.cubicTo(at(1.0, 0.74), at(0.78, 0.9), at(0.5, 1.0));
    p.cubicTo(at(0.22, 0.9), at(0.0, 0.74), at(0.0, 0.46));
    p.lineTo(at(0.0, 0.13));
    p.cubicTo(at(0.18, 0.13), at(0.36, 0.09), at(0.5, 0.0));
    p.closeSubpath();
    return p;
}

// The suite's emblem: a shield with a tick, light on its left half.
void drawShield(QPainter& painter, const QRectF& r)
{
    painter.save();
    const QPainterPath outer = shieldPath(r);
    const qreal rim = qMax<qreal>(1.0, r.width() * 0.07);

    painter.setPen(Qt::NoPen);
    painter.setBrush(vertical(r, QColor(0x3F, 0xD1, 0xC0), QColor(0x12, 0x7A, 0x8C)));
    painter.drawPath(outer);

    const QRectF innerRect = r.adjusted(rim, rim * 1.1, -rim, -rim * 1.5);
    const QPainterPath inner = shieldPath(innerRect);
    painter.setBrush(vertical(innerRect, QColor(0x1D, 0x4E, 0x7A), QColor(0x0C, 0x24, 0x45)));
    painter.drawPath(inner);

    // Left half catches the light.
    painter.setClipPath(inner);
    painter.setBrush(QColor(255, 255, 255, 28));
    painter.drawRect(
        QRectF(innerRect.left(), innerRect.top(), innerRect.width() / 2, innerRect.height()));
    painter.setClipping(false);

    QPainterPath tick;
    tick.moveTo(innerRect.left() + innerRect.width() * 0.26,
                innerRect.top() + innerRect.height() * 0.50);
    tick.lineTo(innerRect.left() + innerRect.width() * 0.44,
                innerRect.top() + innerRect.height() * 0.68);
    tick.lineTo(innerRect.left() + innerRect.width() * 0.76,
                innerRect.top() + innerRect.height() * 0.30);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), qMax<qreal>(1.5, r.width() * 0.1), Qt::SolidLine,
                        Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(tick);
    painter.restore();
}

// The encryption utility's emblem: a padlock in brass.
void drawPadlock(QPainter& painter, const QRectF& r)
{
    painter.save();
    const qreal bodyTop = r.top() + r.height() * 0.42;
    const QRectF body(r.left(), bodyTop, r.width(), r.bottom() - bodyTop);
    const qreal shackleWidth = r.width() * 0.62;
    const qreal stroke = r.width() * 0.14;
    const QRectF shackle(r.center().x() - shackleWidth / 2, r.top() + stroke / 2, shackleWidth,
                         r.height() * 0.62);

    QPainterPath hoop;
    hoop.moveTo(shackle.left(), bodyTop + 1);
    hoop.lineTo(shackle.left(), shackle.top() + shackleWidth / 2);
    hoop.arcTo(QRectF(shackle.left(), shackle.top(), shackleWidth, shackleWidth), 180, -180);
    hoop.lineTo(shackle.right(), bodyTop + 1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(
        QPen(QColor(0xC9, 0xCF, 0xD8), stroke, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    painter.drawPath(hoop);

    painter.setPen(QPen(QColor(0x8A, 0x5A, 0x10), 1.0));
    painter.setBrush(vertical(body, QColor(0xF6, 0xCB, 0x5A), QColor(0xC8, 0x8A, 0x1E)));
    painter.drawRoundedRect(body, r.width() * 0.12, r.width() * 0.12);

    const QPointF hole(body.center().x(), body.top() + body.height() * 0.42);
    const qreal holeRadius = r.width() * 0.1;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4A, 0x30, 0x08));
    painter.drawEllipse(hole, holeRadius, holeRadius);
    painter.drawRect(
        QRectF(hole.x() - holeRadius * 0.45, hole.y(), holeRadius * 0.9, body.height() * 0.32));
    painter.restore();
}

// The suite's light working background: bright at the top, a touch cooler
// lower down, close to the windows' own grey so the controls sit calmly on it.
void fillLightBackdrop(QPainter& painter, const QRect& area)
{
    painter.fillRect(area, vertical(area, QColor(0xF8, 0xFA, 0xFC), QColor(0xE8, 0xED, 0xF3)));
}

void drawWindowBorder(QPainter& painter, const QRect& area, const QColor& colour)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(colour);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    painter.restore();
}

// Large faint rings give a dark band depth without drawing the eye.
void drawRings(QPainter& painter, const QRectF& band, const QPointF& centre)
{
    painter.save();
    painter.setClipRect(band);
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 5; ++i) {
        const qreal radius = 30.0 + i * 26.0;
        painter.setPen(QPen(QColor(255, 255, 255, 16 - i * 2), 10.0 - i));
        painter.drawEllipse(centre, radius, radius);
    }
    painter.restore();
}

// The pictures put the command shapes exactly under the windows' controls,
// so sizes and places come from the tables the windows are built from.

// One picture serves both working windows, drawn at their top left corner:
// it has the size of the smaller one.
QSize workWindowSize()
{
    return layout::lockbox::frmEncryptLayout.pixelSize().boundedTo(
        layout::lockbox::frmDecryptLayout.pixelSize());
}

// The decrypt window's commands sit up to a pixel lower and wider than the
// encrypt window's; the shape under a command covers it in both windows.
QRect workCommandShape(const char* encrypt, const char* decrypt)
{
    return layout::lockbox::frmEncryptLayout.rect(encrypt).united(
        layout::lockbox::frmDecryptLayout.rect(decrypt));
}

} // namespace

const std::vector<Picture>& pictures()
{
    static const std::vector<Picture> all{
        {QStringLiteral("interface.bmp"), &scannerMainWindow},
        {QStringLiteral("bfencinterface.bmp"), &lockboxMainWindow},
        {QStringLiteral("encbg.bmp"), &lockboxWorkWindow},
        {QStringLiteral("phrasebg.bmp"), &lockboxPhraseDialog},
        {QStringLiteral("ovrel.png"), &suiteIcon},
    };
    return all;
}

QImage scannerMainWindow()
{
    const layout::WindowLayout& form = layout::scanner::FMD5TestLayout;
    const QRect window(QPoint(0, 0), form.pixelSize());
    QImage image = canvas(window.width(), window.height());
    QPainter painter(&image);
    beginPainting(painter);
    fillLightBackdrop(painter, window);

    // The band ends a few pixels above the status line.
    const QRect band(0, 0, window.width(), form.rect("Label1").top() - 6);
    QLinearGradient bandFill(band.topLeft(), band.topRight());
    bandFill.setColorAt(0, QColor(0x0B, 0x22, 0x3F));
    bandFill.setColorAt(0.55, QColor(0x13, 0x3D, 0x63));
    bandFill.setColorAt(1, QColor(0x1A, 0x5C, 0x78));
    painter.fillRect(band, bandFill);
    drawRings(painter, band, QPointF(band.right() - 40, band.bottom() + 10));
    // Accent rule under the band.
    painter.fillRect(QRect(0, band.bottom() + 1, window.width(), 2), QColor(0x2B, 0xB8, 0xA6));
    painter.fillRect(QRect(0, band.bottom() + 3, window.width(), 1), QColor(0x0B, 0x22, 0x3F, 60));

    drawShield(painter, QRectF(18, 12, 42, 50));

    painter.setPen(QColor(0xFF, 0xFF, 0xFF));
    painter.setFont(font(QStringLiteral("Liberation Sans"), 26, true));
    painter.drawText(QPointF(74, 39), QStringLiteral("Ovrel Sentry"));
    painter.setPen(QColor(0xA8, 0xD4, 0xE0));
    painter.setFont(font(QStringLiteral("Liberation Sans"), 12));
    painter.drawText(QPointF(76, 58), QStringLiteral("Desktop Security Suite"));

    // Heading for the results pane, in the gap between Frame1 and RTB1.
    painter.setPen(QColor(0x3B, 0x4E, 0x66));
    painter.setFont(font(QStringLiteral("Liberation Sans"), 11, true));
    painter.drawText(QPointF(10, form.rect("RTB1").top() - 6), QStringLiteral("Scan results"));

    for (const char* command : {"Command1", "Command2", "Command4", "Label5", "Label6", "Command3"})
        drawButton(painter, form.rect(command), kLightButton);

    drawWindowBorder(painter, window, QColor(0x0B, 0x22, 0x3F));
    return image;
}

QImage lockboxMainWindow()
{
    const QRect window(QPoint(0, 0), layout::lockbox::Form1Layout.pixelSize());
    QImage image = canvas(window.width(), window.height());
    QPainter painter(&image);
    beginPainting(painter);

    painter.fillRect(window, vertical(window, QColor(0x26, 0x31, 0x42), QColor(0x16, 0x1D, 0x29)));
    drawRings(painter, window, QPointF(window.right() - 24, -8));
    // A lighter shelf under the buttons separates them from the title.
    const QRect shelf(1, 44, window.width() - 2, window.height() - 45);
    painter.fillRect(shelf, vertical(shelf, QColor(0x34, 0x41, 0x55), QColor(0x22, 0x2B, 0x39)));
    painter.fillRect(QRect(1, 43, window.width() - 2, 1), QColor(0xE0, 0xA8, 0x30, 150));

    drawPadlock(painter, QRectF(10, 6, 22, 31));

    painter.setPen(QColor(0xFF, 0xFF, 0xFF));
    painter.setFont(font(QStringLiteral("Liberation Sans"), 14, true));
    painter.drawText(QPointF(42, 20), QStringLiteral("Brevin File Encryption Utility"));
    painter.setPen(QColor(0xB4, 0xC0, 0xD0));
    painter.setFont(font(QStringLiteral("Liberation Sans"), 11));
    painter.drawText(QPointF(42, 35), QStringLiteral("Blowfish encryption for single files"));

    // The window's labels have no captions: the picture carries the words.
    const QFont captionFont = font(QStringLiteral("Liberation Sans"), 12, true);
    const QColor captionColour(0x17, 0x22, 0x33);
    const struct
    {
        const char* control;
        const char* caption;
    } buttons[] = {{"Command1", "Encrypt"}, {"Command2", "Decrypt"}, {"Command3", "Exit"}};
    for (const auto& b : buttons) {
        const QRect area = layout::lockbox::Form1Layout.rect(b.control);
        drawButton(
            painter, area,
            {QColor(0xFD, 0xFE, 0xFF), QColor(0xCF, 0xD9, 0xE5), QColor(0x0E, 0x14, 0x1D), 4.0});
        drawButtonCaption(painter, area, QString::fromLatin1(b.caption), captionFont,
                          captionColour);
    }

    drawWindowBorder(painter, window, QColor(0x0A, 0x0E, 0x15));
    return image;
}

QImage lockboxWorkWindow()
{
    const QRect window(QPoint(0, 0), workWindowSize());
    QImage image = canvas(window.width(), window.height());
    QPainter painter(&image);
    beginPainting(painter);
    fillLightBackdrop(painter, window);

    // Thin brass rule across the top ties the window to the main one.
    painter.fillRect(QRect(0, 0, window.width(), 2), QColor(0xD9, 0xA2, 0x2E));

    // Quiet panel behind the check box and the two option buttons.
    painter.setPen(QPen(QColor(0xC3, 0xCD, 0xD9), 1.0));
    painter.setBrush(QColor(0xFF, 0xFF, 0xFF, 110));
    painter.drawRoundedRect(crisp(QRect(10, 99, 200, 54)), 4, 4);

    // Well behind the progress line.
    painter.setBrush(QColor(0xDD, 0xE3, 0xEB));
    painter.setPen(QPen(QColor(0xBF, 0xC9, 0xD5), 1.0));
    painter.drawRoundedRect(crisp(QRect(5, 158, 376, 25)), 4, 4);

    const QRect shapes[] = {
        workCommandShape("cmdEnBrowSrc", "cmdDeBrowSrc"),
        workCommandShape("cmdEnBrowDest", "cmdDeBrowDest"),
        workCommandShape("cmdEnEncrypt", "cmdDeDecrypt"),
        workCommandShape("cmdEnCancel", "cmdDeCancel"),
    };
    for (const QRect& area : shapes)
        drawButton(painter, area, kLightButton);

    return image;
}

QImage lockboxPhraseDialog()
{
    const QRect window(QPoint(0, 0), layout::lockbox::frmPhraseLayout.pixelSize());
    QImage image = canvas(window.width(), window.height());
    QPainter painter(&image);
    beginPainting(painter);
    fillLightBackdrop(painter, window);

    painter.fillRect(QRect(0, 0, window.width(), 2), QColor(0xD9, 0xA2, 0x2E));
    // Rule under the centred heading (Label1 ends at 25 px).
    QLinearGradient rule(QPointF(8, 0), QPointF(window.width() - 8, 0));
    rule.setColorAt(0, QColor(0xD9, 0xA2, 0x2E, 0));
    rule.setColorAt(0.5, QColor(0xD9, 0xA2, 0x2E, 200));
    rule.setColorAt(1, QColor(0xD9, 0xA2, 0x2E, 0));
    painter.fillRect(QRectF(8, 26, window.width() - 16, 1), rule);

    for (const char* command : {"cmdOk", "cmdCancel"})
        drawButton(painter, layout::lockbox::frmPhraseLayout.rect(command), kLightButton);
    return image;
}

QImage suiteIcon()
{
    return suiteIcon(64);
}

QImage suiteIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    beginPainting(painter);
    // Drawn on a 64-pixel grid.
    painter.scale(size / 64.0, size / 64.0);

    // Soft glow under the shield keeps it readable on dark panels.
    QRadialGradient glow(QPointF(32, 36), 32);
    glow.setColorAt(0, QColor(0, 0, 0, 70));
    glow.setColorAt(1, QColor(0, 0, 0, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(glow);
    painter.drawPath(shieldPath(QRectF(6, 5, 52, 58)));

    drawShield(painter, QRectF(6, 3, 52, 58));
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

} // namespace artwork
