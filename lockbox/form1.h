#pragma once

#include "platform/picturewindow.h"

#include <QPointer>

namespace platform {
class ClickLabel;
}

namespace lockbox {

class frmDecrypt;
class frmEncrypt;

/// The utility's small borderless main window: three commands drawn on its
/// picture (encrypt, decrypt, exit), dragged by its surface.
class Form1 : public platform::PictureWindow
{
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    /// The working windows while they are loaded, null otherwise.
    frmEncrypt* encryptWindow() const;
    frmDecrypt* decryptWindow() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();
    void unloadWorkingWindows();

    platform::ClickLabel* Command1;
    platform::ClickLabel* Command2;
    platform::ClickLabel* Command3;
    QPointer<frmEncrypt> m_frmEncrypt;
    QPointer<frmDecrypt> m_frmDecrypt;
};

} // namespace lockbox
