#pragma once

#include "lockbox/workingwindow.h"

namespace lockbox {

/// The decrypt window: encrypted source and destination, the overwrite and
/// delete choices, and the command that writes the decrypted file.
class frmDecrypt : public lockbox::WorkingWindow
{
    Q_OBJECT

public:
    /// mainWindow is shown again when this window is closed by its title bar.
    explicit frmDecrypt(QWidget* mainWindow);

private:
    void cmdDeBrowSrc_Click();
    void cmdDeBrowDest_Click();
};

} // namespace lockbox
