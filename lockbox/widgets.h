#pragma once

#include "platform/clicklabel.h"

#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <algorithm>

class QWidget;

namespace lockbox {

/// A rectangle given in twips (15 to the pixel), as the windows are laid out.
QRect twips(int left, int top, int width, int height);
/// A size given in twips.
QSize twipsSize(int width, int height);

/// "MS Sans Serif" 9.75 pt, the font of headings and command labels.
QFont sansSerif(bool bold);

/// Loads one of the utility's pictures from images/ in the working directory;
/// a missing picture gives a null pixmap and the window stays plain.
QPixmap loadPicture(const QString& fileName);

/// A titled window with a close box but no minimise or maximise box, fixed in size.
Qt::WindowFlags workingWindowFlags();

/// Gives a control its name and place.
template <typename T> T* placed(T* widget, const char* name, const QRect& geometry)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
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

/// The command buttons of the utility are labels that act on a left click,
/// drawn over a background picture that shows the button shapes.
using CommandLabel = platform::ClickLabel;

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

} // namespace lockbox
