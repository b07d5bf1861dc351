#pragma once

// Helpers for the suite's windows, which are laid out in twips over
// background pictures: the picture window itself, where its picture comes
// from, and how a control takes its name and place from its window's table.

#include "layout/windowlayout.h"

#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <algorithm>

namespace platform {

/// "MS Sans Serif" 9.75 pt, the font of headings and command labels.
QFont sansSerif(bool bold);

/// Loads one of the suite's pictures from images/ in the working directory;
/// a missing picture gives a null pixmap and the window stays plain.
QPixmap loadPicture(const QString& fileName);

/// A titled window with a close box but no minimise or maximise box, fixed in size.
Qt::WindowFlags workingWindowFlags();

/// Gives a control its object name and the place its window's table holds
/// for that name.
template <typename T> T* placed(T* widget, const layout::WindowLayout& window, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(window.rect(name));
    return widget;
}

/// Lets a check box or option button grow to show its whole caption: the
/// faces here are wider than the ones the layout was drawn for.
template <typename T> T* fitCaption(T* widget)
{
    widget->resize(std::max(widget->width(), widget->sizeHint().width()), widget->height());
    return widget;
}

/// Moves a window to the centre of its screen.
void centreOnScreen(QWidget* window);

/// A window whose background is a picture drawn at its top left corner.
class PictureWindow : public QWidget
{
    Q_OBJECT

public:
    explicit PictureWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});
    void setPicture(const QPixmap& picture);
    const QPixmap& picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_picture;
};

} // namespace platform
