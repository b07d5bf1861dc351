// The window module as the program loads it, on the offscreen platform: its
// one entry point makes the application, runs the detection in the window and
// returns the status. No application object exists before, as in the program.

#include "tweak/windowmodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <dlfcn.h>

class TestWindowModule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void entryPointRunsTheDetection();
};

void TestWindowModule::entryPointRunsTheDetection()
{
    void* module = ::dlopen(TWEAK_WINDOW_MODULE, RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(module, ::dlerror());
    void* entry = ::dlsym(module, tweak::WindowMainSymbol);
    QVERIFY2(entry, ::dlerror());
    const auto window = reinterpret_cast<tweak::WindowMain>(entry);

    // A listing with no product in it: nothing is asked, and the three
    // plug-in files are made.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(QDir().mkdir(QStringLiteral("plugins")));
    for (const auto& [name, bytes] :
         {std::pair{"AVSupport.dat", QByteArray("@Fsav\r\nfsav\r\n")},
          std::pair{"c_drive.map", QByteArray("/a/readme.txt\n/b/fsav.txt\n")}}) {
        QFile file(QString::fromLatin1(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    int argc = 1;
    char name[] = "tweak";
    char* argv[] = {name, nullptr};
    const int status = window(&argc, argv);
    QVERIFY(QDir::setCurrent(before));
    QCOMPARE(status, 0);
    QCOMPARE(QCoreApplication::instance(), nullptr);
    for (const char* file :
         {"plugins/commandline.dat", "plugins/status.dat", "plugins/products.dat"}) {
        const QFileInfo info(QDir(dir.path()).filePath(QString::fromLatin1(file)));
        QVERIFY2(info.isFile(), file);
        QCOMPARE(info.size(), 0);
    }
}

QTEST_APPLESS_MAIN(TestWindowModule)
#include "tst_window_module.moc"
