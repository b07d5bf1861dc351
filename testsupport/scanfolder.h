#pragma once

// The suite folder a scan test runs in, made at run time: the listing
// interpreter, the quarantine folder, an extension list and settings.ini
// naming the test server and the drive "t:".

#include "testsupport/testfiles.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QString>

namespace testsupport {

/// Makes `work` a suite folder whose scans list `drive` as "t:" and ask the
/// server at `serverBaseUrl`; `extensions` is the first line of EXTSARC.DAT.
/// False when a part could not be made.
inline bool makeScanFolder(const QString& work, const QString& drive, const QString& serverBaseUrl,
                           const QByteArray& extensions)
{
    const QString suite = qEnvironmentVariable("OVREL_SUITE_DIR");
    if (!QFile::link(suite + QStringLiteral("/batchrun"), work + QStringLiteral("/batchrun")) ||
        !QDir(work).mkpath(QStringLiteral("quarantine")) ||
        !writeFile(work + QStringLiteral("/EXTSARC.DAT"), extensions + "\r\n"))
        return false;
    QSettings settings(work + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("ServerBaseUrl"), serverBaseUrl);
    settings.setValue(QStringLiteral("FetchTimeoutMs"), 3000);
    settings.setValue(QStringLiteral("Drives/t"), drive);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

} // namespace testsupport
