#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace platform {

enum class MessageButtons
{
    Ok,
    YesNo
};
enum class MessageIcon
{
    None,
    Question,
    Information,
    Warning,
    Critical
};
enum class MessageAnswer
{
    Ok,
    Yes,
    No
};

struct MessageRequest
{
    QString text;
    QString title;
    MessageButtons buttons = MessageButtons::Ok;
    MessageIcon icon = MessageIcon::None;
};

/// Shows a modal message box and returns the button the user chose. Every
/// message box of the suite goes through here so that a test can answer it.
MessageAnswer messageBox(const MessageRequest& request, QWidget* parent = nullptr);

/// Convenience for the common OK-only box without an icon.
void showMessage(const QString& text, const QString& title, QWidget* parent = nullptr);

/// Replaces the real dialog: the handler receives every request and gives the
/// answer. Pass an empty function to show real boxes again.
using MessageBoxHandler = std::function<MessageAnswer(const MessageRequest&)>;
void setMessageBoxHandler(MessageBoxHandler handler);

} // namespace platform
