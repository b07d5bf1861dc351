#pragma once

#include "lockbox/widgets.h"
#include "platform/filedialog.h"

#include <QPointer>

class QCheckBox;
class QLineEdit;
class QRadioButton;
class clsBlowfish;

/// The decrypt window: encrypted source and destination, the overwrite and
/// delete choices, and the command that writes the decrypted file.
class frmDecrypt : public lockbox::PictureWindow
{
    Q_OBJECT

public:
    /// mainWindow is shown again when this window is closed by its title bar.
    explicit frmDecrypt(QWidget* mainWindow);

    /// The cipher key read for the last decryption.
    const QString& cipherKey() const { return m_key; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void cmdDeBrowSrc_Click();
    void cmdDeBrowDest_Click();
    void cmdDeDecrypt_Click();
    void cmdDeCancel_Click();
    void DecryptBlowfish_Progress(int Percent);

    QPointer<QWidget> m_mainWindow;
    clsBlowfish* DecryptBlowfish;
    QString m_key;
    platform::FileDialogRequest CmDlg;

    QLabel* Label1;
    QLineEdit* txtDeSrc;
    lockbox::CommandLabel* cmdDeBrowSrc;
    QLabel* Label2;
    QLineEdit* txtDeDest;
    lockbox::CommandLabel* cmdDeBrowDest;
    QCheckBox* chkDeOver;
    QRadioButton* optDeLeave;
    QRadioButton* optDeDel;
    lockbox::CommandLabel* cmdDeDecrypt;
    lockbox::CommandLabel* cmdDeCancel;
    QLabel* lblDeStatus;
};
