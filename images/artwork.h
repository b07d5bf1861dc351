#pragma once

#include <QImage>
#include <QString>
#include <vector>

namespace artwork {

/// One picture of the suite: its file name below images/ and how to draw it.
struct Picture
{
    QString fileName;
    QImage (*draw)();
};

/// Every picture the programs load, in the order they are written.
const std::vector<Picture>& pictures();

/// The scanner's borderless main window: title band and the six command shapes.
QImage scannerMainWindow();
/// The encryption utility's borderless main window, its three buttons included.
QImage lockboxMainWindow();
/// Shared background of the encrypt and decrypt windows.
QImage lockboxWorkWindow();
/// Background of the passphrase dialog.
QImage lockboxPhraseDialog();
/// The suite's icon, used for the windows and the tray.
QImage suiteIcon();
/// The same icon drawn at size x size pixels, for the desktop's icon theme:
/// drawn, not scaled, so every size stays sharp.
QImage suiteIcon(int size);

} // namespace artwork
