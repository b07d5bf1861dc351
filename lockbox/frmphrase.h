#pragma once

#include <QDialog>
#include <QPixmap>

class QLabel;
class QLineEdit;

namespace platform {
class ClickLabel;
}

namespace lockbox {

/// The passphrase dialog. Both working windows open it modally before they
/// act; "OK" stores the confirmed text in General::AcceptedPhrase, "Cancel"
/// leaves the passphrase accepted last in place.
class frmPhrase : public QDialog
{
    Q_OBJECT

public:
    explicit frmPhrase(QWidget* parent = nullptr);

    /// Loads the dialog afresh, shows it modally and unloads it again.
    static void ask(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void txtPhrase_Change();
    void boxes_Change();
    void cmdOk_Click();

    QPixmap m_picture;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* txtPhrase;
    QLabel* Label3;
    QLineEdit* txtConfirm;
    platform::ClickLabel* cmdOk;
    platform::ClickLabel* cmdCancel;
};

} // namespace lockbox
