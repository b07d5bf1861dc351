/*
 * Drives the application's windows with real mouse and key events: the main form, the encrypt and
 * decrypt windows, and the passphrase dialog. Before each case, init builds a fresh temporary
 * working directory with the pictures and a fresh Form1, and swaps the message-box and file-dialog
 * handlers for recorders that answer from queued values; cleanup undoes all of it. Passphrase
 * dialogs run their own modal loop inside the click that opens them. For that reason answerPhrase
 * arms a polling timer before such a click, and a watchdog rejects any unexpected dialog so the
 * case fails on its count instead of hanging. m_onMessage lets a case act while a command is still
 * running, because the recorder is called from inside it.
 */
#include "lockbox/clsblowfish.h"
#include "lockbox/commands.h"
#include "lockbox/form1.h"
#include "lockbox/frmdecrypt.h"
#include "lockbox/frmencrypt.h"
#include "lockbox/frmphrase.h"
#include "lockbox/general.h"
#include "lockbox/tests/testfiles.h"
#include "platform/filedialog.h"
#include "platform/messagebox.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <deque>

using lockbox::Form1;
using lockbox::frmDecrypt;
using lockbox::frmEncrypt;
using lockbox::frmPhrase;

namespace {

// Byte i is i*13+1 truncated to char; index 20 gives 261, which wraps to 5. Since 13 is odd, every
// aligned 256-byte block holds each byte value exactly once. n of 0 gives an empty array.
QByteArray pattern(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 13 + 1);
    return data;
}

// Looks the control up by object name anywhere below the window. On a miss it warns and returns
// null, so callers must either check the result or accept a crash on dereference.
template <typename T> T* child(QWidget* window, const char* name)
{
    T* found = window->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qWarning("no control %s", name);
    return found;
}

// A failing QVERIFY here returns only from this helper: the case records the failure but keeps
// running.
void click(QWidget* window, const char* name)
{
    QWidget* control = child<QWidget>(window, name);
    QVERIFY(control);
    QTest::mouseClick(control, Qt::LeftButton);
}

// One recorded message-box request, kept in call order in m_messages.
struct Message
{
    QString text;
    QString title;
};

} // namespace

// QTest runs the private slots in declaration order, calling init before and cleanup after each
// one, so no case depends on another's windows or files.
class TestWindows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void mainWindow();
    void dragging();
    void controls_data();
    void controls();
    void workingWindowLifecycle();
    void encryptDialogs();
    void decryptDialogs_data();
    void decryptDialogs();
    void phraseRules();
    void encryptAndDecrypt();
    void incorrectPhrase();
    void existingDestinationKeepsSource();
    void refusedBeforeThePhrase();
    void linkDestinationRefused_data();
    void linkDestinationRefused();
    void secondCommandRefused();
    void command3EndsEverything();

private:
    // Answers the next passphrase dialog with text typed into both boxes.
    void answerPhrase(const QString& phrase, bool cancel = false);
    // Resolves a name inside the per-case temporary directory, so it is valid only after init has
    // created m_dir.
    QString path(const QString& name) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Form1> m_form;
    // Every message request since init, in order. Cases count these to prove that nothing else was
    // shown.
    QList<Message> m_messages;
    // Every file-dialog request, recorded before an answer is taken from m_dialogAnswers.
    QList<platform::FileDialogRequest> m_dialogs;
    // Answers are consumed front-first, one per file dialog; once the queue is empty the dialog
    // returns an empty string, which acts as a cancel.
    std::deque<QString> m_dialogAnswers;
    // Called after the message is recorded, while the command that showed it is still on the
    // stack.
    std::function<void(const Message&)> m_onMessage;
    // Counts dialogs answered by answerPhrase plus those the watchdog rejected.
    int m_phraseDialogs = 0;
    // Answers armed but not yet delivered; the watchdog stands aside while this is above zero.
    int m_pendingAnswers = 0;
    QTimer m_watchdog;
};

// A global, because the lambda handed to qInstallMessageHandler must convert to a plain function
// pointer and so cannot capture.
QtMessageHandler previousHandler = nullptr;

void TestWindows::initTestCase()
{
    // The offscreen platform cannot raise windows and says so at every show.
    previousHandler = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            // Only that one platform warning is dropped; everything else still reaches the earlier
            // handler.
            if (!text.contains(QLatin1String("does not support raise()")))
                previousHandler(type, context, text);
        });
}

void TestWindows::init()
{
    // The working directory is set to the temporary one, because Form1 loads "images/..." relative
    // to it; mainWindow depends on this when it deletes the picture by a relative path.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
    QVERIFY(QDir().mkdir(QStringLiteral("images")));
    // Placeholder pictures of the real sizes.
    const struct
    {
        const char* name;
        int width;
        int height;
    } pictures[] = {
        {"bfencinterface.bmp", 286, 78}, {"encbg.bmp", 386, 188}, {"phrasebg.bmp", 383, 110}};
    for (const auto& p : pictures) {
        QImage image(p.width, p.height, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QVERIFY(image.save(QStringLiteral("images/") + QString::fromLatin1(p.name)));
    }
    m_messages.clear();
    m_dialogs.clear();
    m_dialogAnswers.clear();
    m_onMessage = nullptr;
    m_phraseDialogs = 0;
    m_pendingAnswers = 0;
    // AcceptedPhrase is shared state that outlives a case; clearing it keeps a cancelled dialog
    // from reusing an earlier case's passphrase.
    General::AcceptedPhrase.clear();
    // A passphrase dialog that no case expected would wait forever; count it
    // as one more dialog and close it, so that the case fails on its count.
    m_watchdog.disconnect();
    connect(&m_watchdog, &QTimer::timeout, this, [this] {
        // While answerPhrase's 10 ms timer is waiting for its dialog, the 200 ms watchdog must not
        // reject that dialog first.
        if (m_pendingAnswers > 0)
            return;
        if (auto* dialog = qobject_cast<frmPhrase*>(QApplication::activeModalWidget())) {
            ++m_phraseDialogs;
            dialog->reject();
        }
    });
    m_watchdog.start(200);
    // Every message is answered Ok, so code that branches on the answer always takes the Ok path
    // here.
    platform::setMessageBoxHandler([this](const platform::MessageRequest& request) {
        const Message message{request.text, request.title};
        m_messages << message;
        if (m_onMessage)
            m_onMessage(message);
        return platform::MessageAnswer::Ok;
    });
    platform::setFileDialogHandler([this](const platform::FileDialogRequest& request) {
        m_dialogs << request;
        if (m_dialogAnswers.empty())
            return QString();
        const QString answer = m_dialogAnswers.front();
        m_dialogAnswers.pop_front();
        return answer;
    });
    m_form = std::make_unique<Form1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestWindows::cleanup()
{
    // Stopped first so a late tick cannot touch the form while it is being destroyed.
    m_watchdog.stop();
    m_form.reset();
    platform::setMessageBoxHandler(nullptr);
    platform::setFileDialogHandler(nullptr);
    // Moves the working directory out of the temporary one before that directory is removed when
    // the next init replaces m_dir.
    QDir::setCurrent(QDir::tempPath());
}

// Must be called before the click that opens the dialog, since that click does not return until
// the dialog closes. Ticks before a frmPhrase becomes the active modal widget are ignored. Each
// call answers exactly one dialog and then deletes its own timer. The phrase is typed into both
// boxes, then Return accepts it, or cmdCancel is clicked when cancel is set.
void TestWindows::answerPhrase(const QString& phrase, bool cancel)
{
    // The dialog runs its own event loop; the timer fires inside it.
    auto* timer = new QTimer(this);
    timer->setInterval(10);
    ++m_pendingAnswers;
    connect(timer, &QTimer::timeout, this, [this, timer, phrase, cancel] {
        auto* dialog = qobject_cast<frmPhrase*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        --m_pendingAnswers;
        ++m_phraseDialogs;
        auto* txtPhrase = child<QLineEdit>(dialog, "txtPhrase");
        auto* txtConfirm = child<QLineEdit>(dialog, "txtConfirm");
        QTest::keyClicks(txtPhrase, phrase);
        QTest::keyClicks(txtConfirm, phrase);
        if (cancel)
            QTest::mouseClick(child<QWidget>(dialog, "cmdCancel"), Qt::LeftButton);
        else
            QTest::keyClick(txtConfirm, Qt::Key_Return);
    });
    timer->start();
}

void TestWindows::mainWindow()
{
    // The form takes its size from bfencinterface.bmp, created at 286x78 in init.
    QCOMPARE(m_form->size(), QSize(286, 78));
    QVERIFY(m_form->windowFlags() & Qt::FramelessWindowHint);
    // Compared under the type mask, so the window must be exactly Tool, not merely include it.
    QCOMPARE(m_form->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(!m_form->picture().isNull());
    const struct
    {
        const char* name;
        QRect geometry;
    } commands[] = {{"Command1", QRect(8, 48, 65, 25)},
                    {"Command2", QRect(112, 48, 65, 25)},
                    {"Command3", QRect(216, 48, 65, 25)}};
    for (const auto& c : commands) {
        auto* label = child<QLabel>(m_form.get(), c.name);
        QVERIFY(label);
        QCOMPARE(label->geometry(), c.geometry);
        // With the picture loaded the labels carry no caption; the last block shows that they name
        // themselves once the picture is missing.
        QVERIFY(label->text().isEmpty());
    }

    // Without the picture the commands name themselves.
    QVERIFY(QFile::remove(QStringLiteral("images/bfencinterface.bmp")));
    // A second form is built after the removal, because the shown form has already loaded its
    // picture.
    Form1 plain;
    QCOMPARE(child<QLabel>(&plain, "Command1")->text(), QStringLiteral("Encrypt"));
}

// Events are sent synchronously. A right-button drag must leave the form where it was; a
// left-button press and a move of (30, 20) must shift it by the same step. QTRY allows for the
// platform applying the move later.
void TestWindows::dragging()
{
    const QPoint start = m_form->pos();
    const QPoint local(150, 10);
    const QPoint global = m_form->mapToGlobal(local);
    const QPoint step(30, 20);

    QMouseEvent rightPress(QEvent::MouseButtonPress, local, global, Qt::RightButton,
                           Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &rightPress);
    QMouseEvent rightMove(QEvent::MouseMove, local + step, global + step, Qt::NoButton,
                          Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &rightMove);
    QCOMPARE(m_form->pos(), start);

    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &press);
    QMouseEvent move(QEvent::MouseMove, local + step, global + step, Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(m_form.get(), &move);
    QTRY_COMPARE(m_form->pos(), start + step);
}

// One row per control, with the decrypt column choosing the window. "on" is compared only for
// buttons, as their checked state. An empty rectangle means only the top-left corner is checked.
void TestWindows::controls_data()
{
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("on");

    // Auto-sized labels are checked by position only (an empty size).
    QTest::newRow("lblEn1") << false << "lblEn1" << QRect(8, 8, 0, 0) << "Encrypt File..." << false;
    QTest::newRow("txtEnSrc") << false << "txtEnSrc" << QRect(8, 26, 297, 19) << "" << false;
    QTest::newRow("cmdEnBrowSrc") << false << "cmdEnBrowSrc" << QRect(328, 24, 25, 22) << " ..."
                                  << false;
    QTest::newRow("lblEn2") << false << "lblEn2" << QRect(8, 48, 0, 0) << "Encryption Location..."
                            << false;
    QTest::newRow("txtEnDest") << false << "txtEnDest" << QRect(9, 67, 297, 19) << "" << false;
    QTest::newRow("cmdEnBrowDest")
        << false << "cmdEnBrowDest" << QRect(328, 64, 25, 22) << " ..." << false;
    // The overwrite box starts ticked on the encrypt side but unticked on the decrypt side;
    // existingDestinationKeepsSource relies on the encrypt default when it clicks the box off.
    QTest::newRow("chkEnOver") << false << "chkEnOver" << QRect(16, 104, 121, 17)
                               << "Overwrite existing file" << true;
    QTest::newRow("optEnLeave") << false << "optEnLeave" << QRect(16, 120, 137, 15)
                                << "Do not delete original file" << true;
    QTest::newRow("optEnDel") << false << "optEnDel" << QRect(16, 134, 105, 15)
                              << "Delete original file" << false;
    QTest::newRow("cmdEnEncrypt") << false << "cmdEnEncrypt" << QRect(272, 101, 73, 22) << "Encrypt"
                                  << false;
    QTest::newRow("cmdEnCancel") << false << "cmdEnCancel" << QRect(272, 125, 73, 22) << "Cancel"
                                 << false;
    QTest::newRow("lblEnStatus") << false << "lblEnStatus" << QRect(8, 160, 369, 21) << "" << false;

    QTest::newRow("Label1") << true << "Label1" << QRect(8, 8, 0, 0) << "Decrypt File..." << false;
    QTest::newRow("txtDeSrc") << true << "txtDeSrc" << QRect(8, 26, 297, 19) << "" << false;
    QTest::newRow("cmdDeBrowSrc") << true << "cmdDeBrowSrc" << QRect(328, 24, 26, 22) << "  ..."
                                  << false;
    QTest::newRow("Label2") << true << "Label2" << QRect(8, 48, 0, 0) << "Decryption Location"
                            << false;
    QTest::newRow("txtDeDest") << true << "txtDeDest" << QRect(8, 67, 297, 19) << "" << false;
    QTest::newRow("cmdDeBrowDest")
        << true << "cmdDeBrowDest" << QRect(328, 64, 26, 22) << "  ..." << false;
    QTest::newRow("chkDeOver") << true << "chkDeOver" << QRect(16, 103, 129, 16)
                               << "Overwrite Existing File" << false;
    QTest::newRow("optDeLeave") << true << "optDeLeave" << QRect(16, 119, 137, 14)
                                << "Do not delete original file" << true;
    QTest::newRow("optDeDel") << true << "optDeDel" << QRect(16, 134, 105, 13)
                              << "Delete original file" << false;
    QTest::newRow("cmdDeDecrypt") << true << "cmdDeDecrypt" << QRect(272, 102, 73, 22) << "Decrypt"
                                  << false;
    QTest::newRow("cmdDeCancel") << true << "cmdDeCancel" << QRect(272, 126, 73, 22) << "Cancel"
                                 << false;
    QTest::newRow("lblDeStatus") << true << "lblDeStatus" << QRect(8, 160, 369, 17) << "" << false;
}

void TestWindows::controls()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, on);
    // The working window is opened through the main form's command, the way a user reaches it.
    click(m_form.get(), decrypt ? "Command2" : "Command1");
    QWidget* window = decrypt ? static_cast<QWidget*>(m_form->decryptWindow())
                              : static_cast<QWidget*>(m_form->encryptWindow());
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Brevin File Encryption Utility"));
    QCOMPARE(window->size(), decrypt ? QSize(386, 188) : QSize(388, 189));
    QVERIFY(!(window->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));

    QWidget* control = window->findChild<QWidget*>(name);
    QVERIFY(control);
    // Auto-sized labels: only their position is fixed.
    if (geometry.size().isEmpty()) {
        QCOMPARE(control->pos(), geometry.topLeft());
    } else if (qobject_cast<QAbstractButton*>(control)) {
        // Check boxes and option buttons may grow to show their whole caption.
        QCOMPARE(control->pos(), geometry.topLeft());
        // Buttons keep their position and height but may be wider than listed, as long as the
        // caption fits its size hint.
        QCOMPARE(control->height(), geometry.height());
        QVERIFY(control->width() >= geometry.width());
        QVERIFY(control->width() >= control->sizeHint().width());
    } else {
        QCOMPARE(control->geometry(), geometry);
    }
    if (auto* label = qobject_cast<QLabel*>(control))
        QCOMPARE(label->text(), text);
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        QCOMPARE(edit->text(), text);
    else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        QCOMPARE(button->text(), text);
        QCOMPARE(button->isChecked(), on);
    }
    // Controls whose names start with cmd must have a bold font.
    if (name.startsWith(QLatin1String("cmd")))
        QVERIFY(control->font().bold());
}

// Cancel only hides the window: reopening returns the same object with the typed text intact.
// Closing it destroys it (QTRY, since deletion is deferred) and shows the main form again even
// though it was hidden. Reopening then builds a new window with empty fields.
void TestWindows::workingWindowLifecycle()
{
    click(m_form.get(), "Command1");
    frmEncrypt* window = m_form->encryptWindow();
    QVERIFY(window && window->isVisible());
    QVERIFY(m_form->isVisible());
    child<QLineEdit>(window, "txtEnSrc")->setText(QStringLiteral("kept.txt"));

    click(window, "cmdEnCancel");
    QVERIFY(!window->isVisible());
    click(m_form.get(), "Command1");
    QCOMPARE(m_form->encryptWindow(), window);
    QVERIFY(window->isVisible());
    QCOMPARE(child<QLineEdit>(window, "txtEnSrc")->text(), QStringLiteral("kept.txt"));

    // Closing by the title bar unloads the window and brings back the main one.
    m_form->hide();
    QVERIFY(window->close());
    QTRY_VERIFY(!m_form->encryptWindow());
    QVERIFY(m_form->isVisible());
    click(m_form.get(), "Command1");
    QVERIFY(m_form->encryptWindow());
    QVERIFY(child<QLineEdit>(m_form->encryptWindow(), "txtEnSrc")->text().isEmpty());
}

// Picking a source proposes source + ".lmc" as destination. Picking a destination appends ".lmc"
// even when the name already ends in it, so "/backup/already.lmc" becomes
// "/backup/already.lmc.lmc". The save dialog offers the current source path and asks before
// overwriting.
void TestWindows::encryptDialogs()
{
    click(m_form.get(), "Command1");
    frmEncrypt* window = m_form->encryptWindow();
    auto* src = child<QLineEdit>(window, "txtEnSrc");
    auto* dest = child<QLineEdit>(window, "txtEnDest");

    m_dialogAnswers = {QStringLiteral("/data/report.txt")};
    click(window, "cmdEnBrowSrc");
    QCOMPARE(src->text(), QStringLiteral("/data/report.txt"));
    QCOMPARE(dest->text(), QStringLiteral("/data/report.txt.lmc"));
    QCOMPARE(m_dialogs.last().kind, platform::FileDialogRequest::Kind::Open);
    QCOMPARE(m_dialogs.last().title, QStringLiteral("Choose file to encrypt..."));
    QCOMPARE(m_dialogs.last().filter, QStringLiteral("All Files (*.*)|*.*|"));
    QVERIFY(!m_dialogs.last().confirmOverwrite);

    m_dialogAnswers = {QStringLiteral("/backup/already.lmc")};
    click(window, "cmdEnBrowDest");
    QCOMPARE(dest->text(), QStringLiteral("/backup/already.lmc.lmc"));
    QCOMPARE(m_dialogs.last().kind, platform::FileDialogRequest::Kind::Save);
    QCOMPARE(m_dialogs.last().title, QStringLiteral("Choose location and filename to save..."));
    QCOMPARE(m_dialogs.last().fileName, QStringLiteral("/data/report.txt"));
    QVERIFY(m_dialogs.last().confirmOverwrite);

    // A cancelled dialog changes nothing.
    click(window, "cmdEnBrowSrc");
    QCOMPARE(src->text(), QStringLiteral("/data/report.txt"));
    QCOMPARE(dest->text(), QStringLiteral("/backup/already.lmc.lmc"));
}

// The proposal is the chosen name without its last four characters, whatever they are:
// "/d/data.bin" gives "/d/data". A three-character name such as "abc" leaves the destination box's
// earlier text in place.
void TestWindows::decryptDialogs_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("proposed");
    QTest::newRow("encrypted file") << "/d/report.txt.lmc"
                                    << "/d/report.txt";
    QTest::newRow("any four characters go") << "/d/data.bin"
                                            << "/d/data";
    QTest::newRow("too short keeps the box") << "abc"
                                             << "earlier";
}

void TestWindows::decryptDialogs()
{
    QFETCH(QString, chosen);
    QFETCH(QString, proposed);
    click(m_form.get(), "Command2");
    frmDecrypt* window = m_form->decryptWindow();
    auto* src = child<QLineEdit>(window, "txtDeSrc");
    auto* dest = child<QLineEdit>(window, "txtDeDest");
    dest->setText(QStringLiteral("earlier"));

    // The second, empty answer cancels the save dialog opened below, so the destination box must
    // keep its proposal.
    m_dialogAnswers = {chosen, QString()};
    click(window, "cmdDeBrowSrc");
    QCOMPARE(src->text(), chosen);
    QCOMPARE(dest->text(), proposed);
    const platform::FileDialogRequest open = m_dialogs.first();
    QCOMPARE(open.title, QStringLiteral("Choose filename to decrypt..."));
    QCOMPARE(open.filter,
             QStringLiteral("Lumacore encrypted file(*.lmc)|*.lmc|All Files(*.*)|*.*|"));

    // The save dialog offers the proposal and keeps the filter of the open one.
    click(window, "cmdDeBrowDest");
    const platform::FileDialogRequest save = m_dialogs.last();
    QCOMPARE(save.kind, platform::FileDialogRequest::Kind::Save);
    QCOMPARE(save.title, QStringLiteral("Choose location and filename to save..."));
    QCOMPARE(save.filter, open.filter);
    // When no proposal was made, the save dialog offers the chosen source instead of the box's
    // leftover "earlier".
    QCOMPARE(save.fileName, proposed == QLatin1String("earlier") ? chosen : proposed);
    QCOMPARE(dest->text(), proposed);
}

// The dialog is shown without a modal loop so keys can be typed directly. AcceptedPhrase starts as
// "earlier" to show that a refused Return leaves it unchanged. A passphrase with no confirmation,
// or a mismatch in case alone ("Ab1" against "ab1"), keeps OK disabled. With both boxes empty OK
// is enabled again, and the emptied phrase box disables the confirm box and greys its background
// to the Button colour. Matching text accepts and stores the phrase.
void TestWindows::phraseRules()
{
    General::AcceptedPhrase = QStringLiteral("earlier");
    frmPhrase dialog;
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Password - Brevin File Encryption Utility"));
    QCOMPARE(dialog.size(), QSize(383, 110));
    auto* txtPhrase = child<QLineEdit>(&dialog, "txtPhrase");
    auto* txtConfirm = child<QLineEdit>(&dialog, "txtConfirm");
    auto* cmdOk = child<QWidget>(&dialog, "cmdOk");
    QCOMPARE(txtPhrase->echoMode(), QLineEdit::Password);
    QCOMPARE(txtConfirm->echoMode(), QLineEdit::Password);
    QVERIFY(cmdOk->isEnabled());
    QVERIFY(txtConfirm->isEnabled());
    QCOMPARE(child<QLabel>(&dialog, "Label2")->buddy(), txtPhrase);

    QTest::keyClicks(txtPhrase, QStringLiteral("Ab1"));
    QVERIFY(!cmdOk->isEnabled());
    QVERIFY(txtConfirm->isEnabled());
    QCOMPARE(txtConfirm->palette().color(QPalette::Base), QColor(Qt::white));

    QTest::keyClicks(txtConfirm, QStringLiteral("ab1"));
    QVERIFY(!cmdOk->isEnabled());
    QTest::keyClick(txtConfirm, Qt::Key_Return);
    QVERIFY(dialog.isVisible());
    QCOMPARE(General::AcceptedPhrase, QStringLiteral("earlier"));

    txtPhrase->clear();
    QVERIFY(!txtConfirm->isEnabled());
    txtConfirm->clear();
    QVERIFY(cmdOk->isEnabled());
    QCOMPARE(txtConfirm->palette().color(QPalette::Base),
             txtConfirm->palette().color(QPalette::Button));

    QTest::keyClicks(txtPhrase, QStringLiteral("Ab1"));
    QTest::keyClicks(txtConfirm, QStringLiteral("Ab1"));
    QVERIFY(cmdOk->isEnabled());
    QTest::keyClick(txtConfirm, Qt::Key_Return);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(General::AcceptedPhrase, QStringLiteral("Ab1"));
}

void TestWindows::encryptAndDecrypt()
{
    // 300000 bytes exercises a large file; the status text captured at completion must report that
    // count.
    const QByteArray plain = pattern(300000);
    QVERIFY(writeFile(path(QStringLiteral("report.txt")), plain));

    click(m_form.get(), "Command1");
    frmEncrypt* enc = m_form->encryptWindow();
    child<QLineEdit>(enc, "txtEnSrc")->setText(path(QStringLiteral("report.txt")));
    child<QLineEdit>(enc, "txtEnDest")->setText(path(QStringLiteral("report.txt.lmc")));
    QTest::mouseClick(child<QRadioButton>(enc, "optEnDel"), Qt::LeftButton);
    QString statusAtDone;
    // Runs while the encryption command is still active, so it sees the status label before it is
    // cleared and proves that the source is already gone, as optEnDel asks.
    m_onMessage = [&](const Message&) {
        statusAtDone = child<QLabel>(enc, "lblEnStatus")->text();
        // The source is wiped before the completion message.
        QVERIFY(!QFile::exists(path(QStringLiteral("report.txt"))));
    };
    answerPhrase(QStringLiteral("Passwd7"));
    click(enc, "cmdEnEncrypt");
    QCOMPARE(m_phraseDialogs, 1);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).text, QStringLiteral("Encryption done."));
    QCOMPARE(m_messages.at(0).title, QStringLiteral("Status..."));
    QCOMPARE(statusAtDone, QStringLiteral("300000bytes..................100% done"));
    QVERIFY(child<QLabel>(enc, "lblEnStatus")->text().isEmpty());
    QVERIFY(child<QLineEdit>(enc, "txtEnSrc")->text().isEmpty());
    QVERIFY(child<QLineEdit>(enc, "txtEnDest")->text().isEmpty());
    const QByteArray lmc = readFile(path(QStringLiteral("report.txt.lmc")));
    QVERIFY(lmc.startsWith("07"));
    // The expected size and the "07" prefix are fixed values for a 300000-byte input; the key
    // length is likewise fixed.
    QCOMPARE(lmc.size(), 65 + 300016);
    QCOMPARE(enc->cipherKey().size(), 56);

    m_onMessage = nullptr;
    click(m_form.get(), "Command2");
    frmDecrypt* dec = m_form->decryptWindow();
    child<QLineEdit>(dec, "txtDeSrc")->setText(path(QStringLiteral("report.txt.lmc")));
    child<QLineEdit>(dec, "txtDeDest")->setText(path(QStringLiteral("report.txt")));
    // The decrypt window starts with overwrite off, and report.txt was deleted by the encryption,
    // so round one writes it fresh. The box is clicked at the end of each round, so it is ticked
    // for round two and unticked again afterwards. The source file must survive both rounds
    // because optDeLeave is the default.
    for (int round = 0; round < 2; ++round) {
        m_messages.clear();
        answerPhrase(QStringLiteral("Passwd7"));
        click(dec, "cmdDeDecrypt");
        QCOMPARE(m_messages.size(), 1);
        QCOMPARE(m_messages.at(0).text, QStringLiteral("Decryption done."));
        QCOMPARE(m_messages.at(0).title, QStringLiteral("Status..."));
        QCOMPARE(readFile(path(QStringLiteral("report.txt"))), plain);
        QCOMPARE(readFile(path(QStringLiteral("report.txt.lmc"))), lmc);
        QCOMPARE(dec->cipherKey(), enc->cipherKey());
        QVERIFY(child<QLabel>(dec, "lblDeStatus")->text().isEmpty());
        QCOMPARE(child<QLineEdit>(dec, "txtDeSrc")->text(), path(QStringLiteral("report.txt.lmc")));
        // The second round overwrites the first output.
        QTest::mouseClick(child<QCheckBox>(dec, "chkDeOver"), Qt::LeftButton);
    }

    // A cancelled passphrase dialog goes on with the passphrase accepted last.
    QVERIFY(QFile::remove(path(QStringLiteral("report.txt"))));
    m_messages.clear();
    answerPhrase(QStringLiteral("typed but cancelled"), true);
    click(dec, "cmdDeDecrypt");
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).text, QStringLiteral("Decryption done."));
}

// The phrases differ only in case. With optDeDel selected, the failure must write no output and
// keep the encrypted source.
void TestWindows::incorrectPhrase()
{
    QVERIFY(writeFile(path(QStringLiteral("a.txt")), pattern(100)));
    click(m_form.get(), "Command1");
    frmEncrypt* enc = m_form->encryptWindow();
    child<QLineEdit>(enc, "txtEnSrc")->setText(path(QStringLiteral("a.txt")));
    child<QLineEdit>(enc, "txtEnDest")->setText(path(QStringLiteral("a.lmc")));
    answerPhrase(QStringLiteral("Secret"));
    click(enc, "cmdEnEncrypt");
    QCOMPARE(m_messages.last().text, QStringLiteral("Encryption done."));

    click(m_form.get(), "Command2");
    frmDecrypt* dec = m_form->decryptWindow();
    child<QLineEdit>(dec, "txtDeSrc")->setText(path(QStringLiteral("a.lmc")));
    child<QLineEdit>(dec, "txtDeDest")->setText(path(QStringLiteral("b.txt")));
    QTest::mouseClick(child<QRadioButton>(dec, "optDeDel"), Qt::LeftButton);
    m_messages.clear();
    answerPhrase(QStringLiteral("secret"));
    click(dec, "cmdDeDecrypt");
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).text, QStringLiteral("Incorrect phrase."));
    QCOMPARE(m_messages.at(0).title, QStringLiteral("Brevin File Encryption Utility"));
    QVERIFY(!QFile::exists(path(QStringLiteral("b.txt"))));
    QVERIFY(QFile::exists(path(QStringLiteral("a.lmc"))));
}

// chkEnOver starts ticked, so the click turns overwrite off. The existing "old" destination then
// makes encryption fail, and neither file changes even though optEnDel asks for the source to be
// deleted. The source box keeps its path for a retry.
void TestWindows::existingDestinationKeepsSource()
{
    QVERIFY(writeFile(path(QStringLiteral("a.txt")), pattern(100)));
    QVERIFY(writeFile(path(QStringLiteral("a.lmc")), "old"));
    click(m_form.get(), "Command1");
    frmEncrypt* enc = m_form->encryptWindow();
    child<QLineEdit>(enc, "txtEnSrc")->setText(path(QStringLiteral("a.txt")));
    child<QLineEdit>(enc, "txtEnDest")->setText(path(QStringLiteral("a.lmc")));
    QTest::mouseClick(child<QCheckBox>(enc, "chkEnOver"), Qt::LeftButton);
    QTest::mouseClick(child<QRadioButton>(enc, "optEnDel"), Qt::LeftButton);
    answerPhrase(QStringLiteral("p"));
    click(enc, "cmdEnEncrypt");
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages.at(0).text.startsWith(QStringLiteral("Encryption failed")));
    QCOMPARE(readFile(path(QStringLiteral("a.lmc"))), QByteArray("old"));
    QCOMPARE(readFile(path(QStringLiteral("a.txt"))), pattern(100));
    QCOMPARE(child<QLineEdit>(enc, "txtEnSrc")->text(), path(QStringLiteral("a.txt")));
}

// An empty source is refused before any passphrase dialog opens, so the count stays zero.
void TestWindows::refusedBeforeThePhrase()
{
    click(m_form.get(), "Command1");
    click(m_form->encryptWindow(), "cmdEnEncrypt");
    QCOMPARE(m_phraseDialogs, 0);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).text, QStringLiteral("Choose the file to encrypt first."));
    QCOMPARE(m_messages.at(0).title, QStringLiteral("Brevin File Encryption Utility"));

    // A passphrase the header cannot hold is refused after the dialog.
    QVERIFY(writeFile(path(QStringLiteral("a.txt")), pattern(10)));
    child<QLineEdit>(m_form->encryptWindow(), "txtEnSrc")->setText(path(QStringLiteral("a.txt")));
    child<QLineEdit>(m_form->encryptWindow(), "txtEnDest")->setText(path(QStringLiteral("a.lmc")));
    m_messages.clear();
    // 100 characters pass the dialog but are refused afterwards with a "too long" message, and no
    // output file is created.
    answerPhrase(QString(100, QLatin1Char('x')));
    click(m_form->encryptWindow(), "cmdEnEncrypt");
    QCOMPARE(m_phraseDialogs, 1);
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages.at(0).text.contains(QStringLiteral("too long")));
    QVERIFY(!QFile::exists(path(QStringLiteral("a.lmc"))));
}

// A link as destination is refused before the passphrase is asked for,
// whatever the overwrite box says, and nothing is written anywhere.
void TestWindows::linkDestinationRefused_data()
{
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("overwrite");
    // 2 directions x 3 link kinds x 2 overwrite settings give 12 rows.
    for (const bool decrypt : {false, true})
        for (const char* kind : {"dangling link", "link to a file", "link to a folder"})
            for (const bool overwrite : {false, true})
                QTest::addRow("%s, %s, %s", decrypt ? "decrypt" : "encrypt", kind,
                              overwrite ? "overwrite" : "keep")
                    << decrypt << QString::fromLatin1(kind) << overwrite;
}

void TestWindows::linkDestinationRefused()
{
    QFETCH(bool, decrypt);
    QFETCH(QString, kind);
    QFETCH(bool, overwrite);
    QVERIFY(writeFile(path(QStringLiteral("a.txt")), pattern(100)));
    // The decrypt rows need a real encrypted source, so one is made directly through runEncryption
    // without opening any window.
    if (decrypt) {
        clsBlowfish cipher;
        QVERIFY(lockbox::runEncryption(
                    cipher,
                    {path(QStringLiteral("a.txt")), path(QStringLiteral("a.lmc")), false, false},
                    QStringLiteral("p"), nullptr)
                    .done);
    }
    const QString destination = path(QStringLiteral("out"));
    QVERIFY(makeDestination(kind, destination, path(QStringLiteral("outside"))));
    // The directory tree is snapshotted before the click and compared at the end to prove nothing
    // was written, renamed or removed.
    const QStringList before = treeOf(m_dir->path());

    click(m_form.get(), decrypt ? "Command2" : "Command1");
    QWidget* window = decrypt ? static_cast<QWidget*>(m_form->decryptWindow())
                              : static_cast<QWidget*>(m_form->encryptWindow());
    child<QLineEdit>(window, decrypt ? "txtDeSrc" : "txtEnSrc")
        ->setText(path(decrypt ? QStringLiteral("a.lmc") : QStringLiteral("a.txt")));
    child<QLineEdit>(window, decrypt ? "txtDeDest" : "txtEnDest")->setText(destination);
    // setChecked forces the wanted state no matter what each window's default is; a click would
    // only toggle it.
    child<QCheckBox>(window, decrypt ? "chkDeOver" : "chkEnOver")->setChecked(overwrite);
    click(window, decrypt ? "cmdDeDecrypt" : "cmdEnEncrypt");
    QCOMPARE(m_phraseDialogs, 0);
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(
        m_messages.at(0).text,
        QStringLiteral("\"%1\" is a symbolic link. Choose another destination.").arg(destination));
    QCOMPARE(m_messages.at(0).title, QStringLiteral("Brevin File Encryption Utility"));
    QCOMPARE(treeOf(m_dir->path()), before);
}

// The completion message is shown while the command still runs, so m_onMessage tries a second
// encrypt and closes both windows from inside it. All of them must be refused. The nested counter
// keeps the handler from reacting twice, and the final counts show the refused click opened no
// dialog and showed no message.
void TestWindows::secondCommandRefused()
{
    QVERIFY(writeFile(path(QStringLiteral("a.txt")), pattern(1000)));
    click(m_form.get(), "Command1");
    frmEncrypt* enc = m_form->encryptWindow();
    child<QLineEdit>(enc, "txtEnSrc")->setText(path(QStringLiteral("a.txt")));
    child<QLineEdit>(enc, "txtEnDest")->setText(path(QStringLiteral("a.lmc")));
    int nested = 0;
    m_onMessage = [&](const Message&) {
        // Still inside the running command: everything else is refused.
        if (nested++ > 0)
            return;
        click(enc, "cmdEnEncrypt");
        QVERIFY(!enc->close());
        QVERIFY(!m_form->close());
        QVERIFY(enc->isVisible());
    };
    answerPhrase(QStringLiteral("p"));
    click(enc, "cmdEnEncrypt");
    QCOMPARE(m_phraseDialogs, 1);
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_form->isVisible());
}

// Command3 hides the main form and destroys both working windows, including the encrypt window
// already hidden by Cancel. The QPointers become null once the deferred deletions run, hence QTRY.
void TestWindows::command3EndsEverything()
{
    click(m_form.get(), "Command1");
    click(m_form.get(), "Command2");
    QPointer<frmEncrypt> enc = m_form->encryptWindow();
    QPointer<frmDecrypt> dec = m_form->decryptWindow();
    click(enc, "cmdEnCancel");
    click(m_form.get(), "Command3");
    QVERIFY(!m_form->isVisible());
    QTRY_VERIFY(!enc && !dec);
}

// Creates the QApplication and runs every slot. The moc include is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(TestWindows)
#include "tst_windows.moc"
