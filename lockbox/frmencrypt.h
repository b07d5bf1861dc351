#pragma once

#include "lockbox/widgets.h"
#include "platform/filedialog.h"

#include <QPointer>

class QCheckBox;
class QLineEdit;
class QRadioButton;
class clsBlowfish;

/// The encrypt window: source and destination, the overwrite and delete
/// choices, and the command that writes the encrypted file.
class frmEncrypt : public lockbox::PictureWindow
{
    Q_OBJECT

public:
    /// mainWindow is shown again when this window is closed by its title bar.
    explicit frmEncrypt(QWidget* mainWindow);

    /// The cipher key of the last encryption.
    const QString& cipherKey() const { return m_key; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void cmdEnBrowSrc_Click();
    void cmdEnBrowDest_Click();
    void cmdEnEncrypt_Click();
    void cmdEnCancel_Click();
    void EncryptBlowfish_Progress(int Percent);

    QPointer<QWidget> m_mainWindow;
    clsBlowfish* EncryptBlowfish;
    QString m_key;
    platform::FileDialogRequest CmDlg;

    QLabel* lblEn1;
    QLineEdit* txtEnSrc;
    lockbox::CommandLabel* cmdEnBrowSrc;
    QLabel* lblEn2;
    QLineEdit* txtEnDest;
    lockbox::CommandLabel* cmdEnBrowDest;
    QCheckBox* chkEnOver;
    QRadioButton* optEnLeave;
    QRadioButton* optEnDel;
    lockbox::CommandLabel* cmdEnEncrypt;
    lockbox::CommandLabel* cmdEnCancel;
    QLabel* lblEnStatus;
};
