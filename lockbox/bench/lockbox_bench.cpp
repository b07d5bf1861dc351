// Times the utility's cipher on one file: the file operations (read, encrypt
// or decrypt in CBC, write beside and rename) and the same work on a buffer in
// memory. Prints one "name seconds bytes" line per measurement for
// bench/lockbox_bench.sh to compare with OpenSSL.

#include "lockbox/clsblowfish.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <cstdio>

namespace {

void report(const char* name, qint64 nanoseconds, qint64 bytes)
{
    std::printf("%s %.6f %lld\n", name, double(nanoseconds) / 1e9, static_cast<long long>(bytes));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: lockbox_bench FILE\n");
        return 2;
    }
    const QString source = args.at(1);
    const QString encrypted = source + QStringLiteral(".body");
    const QString decrypted = source + QStringLiteral(".back");
    const QString key = QStringLiteral("aB3dE5fG7hJ9kLmNpQrStUvWxYz123456789abcdefghijkLMNOPQRS");
    const qint64 size = QFile(source).size();

    clsBlowfish cipher;
    cipher.Key(key);
    QString error;
    QElapsedTimer timer;
    timer.start();
    if (!cipher.EncryptFile(source, encrypted, true, key, &error)) {
        std::fprintf(stderr, "encryption failed: %s\n", qPrintable(error));
        return 1;
    }
    report("file-encrypt", timer.nsecsElapsed(), size);
    timer.restart();
    if (!cipher.DecryptFile(encrypted, decrypted, true, key, &error)) {
        std::fprintf(stderr, "decryption failed: %s\n", qPrintable(error));
        return 1;
    }
    report("file-decrypt", timer.nsecsElapsed(), size);
    QFile::remove(encrypted);
    QFile::remove(decrypted);

    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        return 1;
    QByteArray buffer = in.readAll();
    in.close();
    timer.restart();
    cipher.EncryptByte(buffer, key);
    report("memory-encrypt", timer.nsecsElapsed(), size);
    timer.restart();
    if (!cipher.DecryptByte(buffer, key, &error))
        return 1;
    report("memory-decrypt", timer.nsecsElapsed(), size);
    return 0;
}
