/*
 * Supplies the shared font, picture loading, window flags and centring, and a widget that paints a
 * stored pixmap unscaled at its top left, repainting whenever setPicture replaces it.
 */
#include "platform/picturewindow.h"

#include <QFile>
#include <QPainter>
#include <QScreen>

namespace platform {

QFont sansSerif(bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(9.75);
    font.setBold(bold);
    return font;
}

QPixmap loadPicture(const QString& fileName)
{
    const QString path = QStringLiteral("images/") + fileName;
    // Only the path under the working directory is tried; a missing file gives a null pixmap,
    // which paintEvent skips.
    return QFile::exists(path) ? QPixmap(path) : QPixmap();
}

Qt::WindowFlags workingWindowFlags()
{
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
           Qt::MSWindowsFixedSizeDialogHint;
}

void centreOnScreen(QWidget* window)
{
    const QScreen* screen = window->screen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    // Centres the whole frame, title bar included, within the screen area left free of panels.
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

PictureWindow::PictureWindow(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {}

void PictureWindow::setPicture(const QPixmap& picture)
{
    m_picture = picture;
    update();
}

void PictureWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (m_picture.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_picture);
}

} // namespace platform
