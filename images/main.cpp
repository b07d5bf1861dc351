// Draws the suite's pictures into the folder named on the command line.
// Runs at build time, so it never needs a display.

#include "images/artwork.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageWriter>
#include <QSaveFile>
#include <cstdio>

namespace {

bool writePicture(const QString& path, const QImage& picture, QString* error)
{
    const QByteArray format = QFileInfo(path).suffix().toLatin1();
    // The windows expect plain 24-bit BMPs; the icon keeps its alpha.
    const QImage out = format == "bmp" ? picture.convertToFormat(QImage::Format_RGB888) : picture;

    // Write beside the target and rename, so an interrupted build never
    // leaves a truncated picture that a later build would take as current.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    QImageWriter writer(&file, format);
    if (!writer.write(out)) {
        *error = writer.errorString();
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Text needs a font database and so a GUI application, but no screen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    const QStringList args = QCoreApplication::arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--icons")) {
        // The icon theme's sizes: <folder>/<n>x<n>/apps/ovrel-sentry.png.
        for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QString name = QStringLiteral("%1x%1/apps/ovrel-sentry.png").arg(size);
            const QString path = QDir(args.at(2)).filePath(name);
            QString error;
            if (!QDir().mkpath(QFileInfo(path).path()) ||
                !writePicture(path, artwork::suiteIcon(size), &error)) {
                std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
                return 1;
            }
        }
        return 0;
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: %s <output folder> | --icons <icon theme folder>\n",
                     qPrintable(args.value(0)));
        return 2;
    }
    const QDir folder(args.at(1));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(folder.path()));
        return 1;
    }

    for (const artwork::Picture& picture : artwork::pictures()) {
        const QString path = folder.filePath(picture.fileName);
        QString error;
        if (!writePicture(path, picture.draw(), &error)) {
            std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(error));
            return 1;
        }
    }
    return 0;
}
