#pragma once

// The packer analyzer's run: every file named in files.map that starts like
// a Windows executable has its first bytes searched for each signature of
// packer.db, and every hit is appended to the day's log in WrapscanResults/.

#include "formats/exchange.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>

namespace wrapscan {

inline constexpr const char* FileList = formats::PackerListFile;
inline constexpr char SignatureList[] = "packer.db";
inline constexpr const char* ResultFolder = formats::PackerLogFolder;
inline constexpr qsizetype HeaderLength = 750;

/// The log that a hit found at `when` goes to: "WrapscanResults/" and the
/// date as MM-DD-YYYY, then ".log".
QString logFileName(const QDateTime& when);

/// Checks one listed path. A path that names no regular file (nothing, a
/// folder, a FIFO, a device, a symbolic link) is passed over. False, with a
/// message naming the file and line, when the file is there but cannot be
/// read, when packer.db is missing or holds a bad line, or when a hit cannot
/// be appended to the log; the hits appended before stay.
bool AnalyzeFile(const QByteArray& path, qint64 listLine, QString* error);

/// Works through files.map in the working directory, line by line.
/// beforeEachFile runs before each listed file is checked. False, with the
/// message, at the first failure.
bool analyzeFileList(QString* error, const std::function<void()>& beforeEachFile = {});

} // namespace wrapscan
