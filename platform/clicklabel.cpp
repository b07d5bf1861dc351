/*
 * Turns a label into a clickable command: a left press arms it, and a left release inside the
 * label while it is enabled emits clicked().
 */
#include "platform/clicklabel.h"

#include <QMouseEvent>

namespace platform {

ClickLabel::ClickLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setCursor(Qt::PointingHandCursor);
}

void ClickLabel::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event)
{
    // A press dragged out of the label before release does not count.
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click && isEnabled())
        Q_EMIT clicked();
}

} // namespace platform
