/*
 * Builds the submission window from a layout table and runs one upload from it. Form_Load shows
 * the window and loads the settings, showing a warning box if that fails. It then calls
 * Command1_Click, whose callbacks write to the status label and progress bar and poll m_unloading.
 * closeEvent sets that flag, so closing the window during the transfer stops it, and Form_Load
 * returns without a result box.
 */
#include "uplift/form1.h"

#include "layout/upliftlayout.h"
#include "platform/messagebox.h"
#include "platform/picturewindow.h"
#include "platform/suitefolder.h"

#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using platform::placed;

namespace uplift {

Form1::Form1(const platform::PasswordLookupOptions& lookup, QWidget* parent)
    : QWidget(parent), m_lookup(lookup)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QLatin1String(uplift::WindowCaption));
    resize(layout::uplift::Form1Layout.pixelSize());

    const auto& table = layout::uplift::Form1Layout;
    Label1 = placed(new QLabel(this), table, "Label1");
    Label1->setAlignment(Qt::AlignCenter);
    // A file name is shown as it is, never read as markup.
    Label1->setTextFormat(Qt::PlainText);
    ProgressBar1 = placed(new QProgressBar(this), table, "ProgressBar1");
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    Command1 = placed(new QPushButton(QStringLiteral("Upload"), this), table, "Command1");
    // The button never appears: the upload starts when Form_Load calls Command1_Click directly,
    // not on a click.
    Command1->hide();
    connect(Command1, &QPushButton::clicked, this, &Form1::Command1_Click);
}

void Form1::Form_Load()
{
    show();
    QString problem;
    const std::optional<uplift::UploadSettings> settings =
        uplift::loadUploadSettings(&problem, m_lookup);
    if (!settings) {
        platform::messageBox({problem, QLatin1String(uplift::ProgramTitle),
                              platform::MessageButtons::Ok, platform::MessageIcon::Warning},
                             this);
        return;
    }
    m_settings = *settings;
    Command1_Click();
    // Set by closeEvent during the transfer; the window is closing, so no outcome box follows.
    if (m_unloading)
        return;
    const bool success = m_report.allSent();
    platform::messageBox({uplift::resultText(m_report), QLatin1String(uplift::ProgramTitle),
                          platform::MessageButtons::Ok,
                          success ? platform::MessageIcon::None : platform::MessageIcon::Warning},
                         this);
}

void Form1::Command1_Click()
{
    uplift::UploadEvents events;
    events.status = [this](const QString& text) { Label1->setText(text); };
    events.progress = [this](int percent) { ProgressBar1->setValue(percent); };
    // Polled while files are sent; once closeEvent has run it returns true and the routine reports
    // the run as cancelled.
    events.cancelled = [this] { return m_unloading; };
    m_report = uplift::uploadQuarantine(QFile::decodeName(platform::quarantineFolder()), m_settings,
                                        events);
}

void Form1::closeEvent(QCloseEvent* event)
{
    // Closing ends the program; a transfer in progress is dropped at once.
    m_unloading = true;
    QWidget::closeEvent(event);
}

} // namespace uplift
