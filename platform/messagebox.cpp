/*
 * Shows the suite's message boxes through QMessageBox unless a handler was set, in which case the
 * handler answers every request and no dialog appears. The handler lives in a function-local
 * static, so it exists before its first use and is shared by every call.
 */
#include "platform/messagebox.h"

#include <QMessageBox>

namespace platform {

namespace {
MessageBoxHandler& handler()
{
    static MessageBoxHandler h;
    return h;
}
} // namespace

MessageAnswer messageBox(const MessageRequest& request, QWidget* parent)
{
    if (handler())
        return handler()(request);

    QMessageBox box(parent);
    box.setWindowTitle(request.title);
    box.setText(request.text);
    // Plain text, so markup in a message is shown as written.
    box.setTextFormat(Qt::PlainText);
    switch (request.icon) {
    case MessageIcon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case MessageIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case MessageIcon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case MessageIcon::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    if (request.buttons == MessageButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        // Yes is the default button; any result but Yes counts as No.
        return box.exec() == QMessageBox::Yes ? MessageAnswer::Yes : MessageAnswer::No;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return MessageAnswer::Ok;
}

void showMessage(const QString& text, const QString& title, QWidget* parent)
{
    messageBox({text, title, MessageButtons::Ok, MessageIcon::None}, parent);
}

void setMessageBoxHandler(MessageBoxHandler h)
{
    handler() = std::move(h);
}

} // namespace platform
