/*
 * Runs the whole detection from the window's load handler. Each product offered is put as a Yes/No
 * message box parented to this window, and a failure's text goes into a critical box. The window
 * is closed in either outcome before the exit status is returned.
 */
#include "tweak/form1.h"

#include "platform/commandline.h"
#include "platform/messagebox.h"
#include "tweak/cli.h"
#include "tweak/detector.h"

namespace tweak {

Form1::Form1(QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::Tool | Qt::MSWindowsFixedSizeDialogHint |
                          Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Ovrel Sentry Plugin Support"));
}

int Form1::Form_Load()
{
    // Only a Yes result accepts an offer; any other result of the box declines it.
    const tweak::Answer answer = [this](const tweak::Offer& offer) {
        return platform::messageBox({offer.question, tweak::QuestionTitle,
                                     platform::MessageButtons::YesNo, platform::MessageIcon::None},
                                    this) == platform::MessageAnswer::Yes;
    };
    QString error;
    const bool done = tweak::detectPlugins(answer, &error);
    if (!done) {
        platform::messageBox({error, QStringLiteral("tweak"), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical},
                             this);
    }
    // Closed in both outcomes, after any error box, so the window's end does not depend on the
    // detection's result.
    close();
    return done ? platform::ExitSuccess : platform::ExitFailure;
}

} // namespace tweak
