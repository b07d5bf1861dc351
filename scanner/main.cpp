#include "platform/messagebox.h"
#include "scanner/fmd5test.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ovrel Sentry"));
    QApplication::setQuitOnLastWindowClosed(false);

    FMD5Test window;
    QString error;
    if (!window.load(&error)) {
        platform::messageBox({error, FMD5Test::versionText(), platform::MessageButtons::Ok,
                              platform::MessageIcon::Critical});
        return 2;
    }
    return app.exec();
}
