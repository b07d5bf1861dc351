#pragma once

#include "lockbox/workingwindow.h"

namespace lockbox {

/// The encrypt window: source and destination, the overwrite and delete
/// choices, and the command that writes the encrypted file.
class frmEncrypt : public lockbox::WorkingWindow
{
    Q_OBJECT

public:
    /// mainWindow is shown again when this window is closed by its title bar.
    explicit frmEncrypt(QWidget* mainWindow);

private:
    void cmdEnBrowSrc_Click();
    void cmdEnBrowDest_Click();
};

} // namespace lockbox
