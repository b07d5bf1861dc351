/*
 * Keeps one tray icon for the whole process. Each Qt activation reason becomes a window-message
 * number that goes to a settable handler, and Tray_Event maps it back to a tray code. A borderless
 * window is dragged by the window manager's system move where possible, otherwise by hand using an
 * offset stored as a widget property. The tray and exit state live in function-local statics, so
 * the handler, title and exit steps must be set before the events or exit that use them.
 */
#include "platform/modmisc.h"

#include "platform/messagebox.h"

#include <QApplication>
#include <QIcon>
#include <QMouseEvent>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>
#include <cmath>

namespace modMisc {

namespace {

// Window messages whose numbers the tray callbacks carry as their coordinate.
constexpr int WmLButtonDblClk = 515;
constexpr int WmRButtonDown = 516;

// The single tray state; the QPointers become null when their object is deleted, so a deleted icon
// reads as none to trayPresent and trayTip.
struct TrayRecord
{
    QPointer<QSystemTrayIcon> icon;
    QPointer<QWidget> window;
    QString tip;
    std::function<void(double)> handler;
};

TrayRecord& record()
{
    static TrayRecord r;
    return r;
}

struct ExitSteps
{
    QString title;
    std::function<void()> closeScanFiles;
    std::function<void()> unloadWindows;
};

ExitSteps& exitSteps()
{
    static ExitSteps s;
    return s;
}

const char* const DragOffsetProperty = "ovrelDragOffset";
const char* const DragSystemProperty = "ovrelDragSystem";

} // namespace

void Tray_Add(const QIcon& icon, const QString& tip, QWidget* window)
{
    TrayRecord& r = record();
    if (!r.icon) {
        // Created once, parented to the application and reused by later Tray_Add calls; the
        // connection is made only here, so each activation reaches the handler once.
        r.icon = new QSystemTrayIcon(qApp);
        QObject::connect(r.icon, &QSystemTrayIcon::activated,
                         [](QSystemTrayIcon::ActivationReason reason) {
                             // A single or middle click stays 0, which Tray_Event maps to
                             // TrayNothing.
                             double x = 0;
                             if (reason == QSystemTrayIcon::Context)
                                 x = WmRButtonDown;
                             else if (reason == QSystemTrayIcon::DoubleClick)
                                 x = WmLButtonDblClk;
                             if (record().handler)
                                 record().handler(x);
                         });
    }
    r.window = window;
    r.tip = tip.left(TrayTipMax);
    r.icon->setIcon(icon);
    r.icon->setToolTip(r.tip);
    r.icon->show();
    if (window)
        window->hide();
}

void Tray_Delete()
{
    TrayRecord& r = record();
    if (r.icon) {
        r.icon->hide();
        // Deleting nulls the QPointer, so a later Tray_Add builds a new icon and connection.
        delete r.icon;
    }
    r.tip.clear();
}

int Tray_Event(double x)
{
    // Rounded, so 515.4 still counts as a double-click while 515.6 becomes 516, a menu request.
    const long code = std::lround(x);
    if (code == WmLButtonDblClk)
        return TrayDoubleClick;
    if (code == WmRButtonDown)
        return TrayMenu;
    return TrayNothing;
}

QString trayTip()
{
    return record().icon ? record().tip : QString();
}

bool trayPresent()
{
    return !record().icon.isNull();
}

void setTrayEventHandler(std::function<void(double x)> handler)
{
    record().handler = std::move(handler);
}

void Form_Drag(QWidget* window, QMouseEvent* event)
{
    if (!window || !event)
        return;
    if (event->type() == QEvent::MouseButtonPress) {
        // A press at (300,200) on a frame at (100,50) stores (200,150), and each later move places
        // the frame at the cursor minus that offset.
        window->setProperty(DragOffsetProperty,
                            event->globalPosition().toPoint() - window->frameGeometry().topLeft());
        window->setProperty(DragSystemProperty, false);
        return;
    }
    if (event->type() != QEvent::MouseMove || event->buttons() != Qt::LeftButton)
        return;
    // The window manager moves the window itself where it can; without one
    // (a bare X server) the window follows the mouse by hand.
    if (window->property(DragSystemProperty).toBool())
        return;
    QWindow* handle = window->windowHandle();
    // Once the window manager accepts a move it runs the rest of the drag, so later moves of the
    // same press return early.
    if (handle && handle->startSystemMove()) {
        window->setProperty(DragSystemProperty, true);
        return;
    }
    const QVariant offset = window->property(DragOffsetProperty);
    if (offset.isValid())
        window->move(event->globalPosition().toPoint() - offset.toPoint());
}

void setExitConfirmTitle(const QString& title)
{
    exitSteps().title = title;
}

void setExitSteps(std::function<void()> closeScanFiles, std::function<void()> unloadWindows)
{
    exitSteps().closeScanFiles = std::move(closeScanFiles);
    exitSteps().unloadWindows = std::move(unloadWindows);
}

void Exit_Confirm()
{
    ExitSteps& s = exitSteps();
    const platform::MessageAnswer answer =
        platform::messageBox({QStringLiteral("Are you sure you want to exit?"), s.title,
                              platform::MessageButtons::YesNo, platform::MessageIcon::Question});
    if (answer != platform::MessageAnswer::Yes)
        return;
    // Only now: closing a running scan's list before the answer would end
    // that scan even when the user chose to stay.
    if (s.closeScanFiles)
        s.closeScanFiles();
    // Removed after the scan list is closed and before the windows are unloaded; the event loop is
    // ended last.
    Tray_Delete();
    if (s.unloadWindows)
        s.unloadWindows();
    QCoreApplication::exit(0);
}

} // namespace modMisc
