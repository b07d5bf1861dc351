#pragma once

// Exchange and data files are byte strings. Writers end lines with CR LF;
// readers end a line at CR LF, at a lone CR and at a lone LF.

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>

class QIODevice;

namespace platform {

inline constexpr char LineEnd[] = "\r\n";

/// Splits bytes into lines. A last line without an end is kept; an empty
/// input gives no lines.
QList<QByteArray> splitLines(const QByteArray& bytes);

/// Reads lines from a device that may still be growing: a line counts only
/// once its end has arrived, unless the caller says the input is complete.
class LineReader
{
public:
    explicit LineReader(QIODevice& device);

    /// Takes the next line. When the buffered input holds no complete line,
    /// reads more; with `inputComplete` a last line without an end is given
    /// too. Returns false when no line is available now.
    bool readLine(QByteArray* line, bool inputComplete = true);

private:
    bool fill();

    QIODevice& m_device;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
};

/// Files the suite writes in its folder name files of the scanned drive:
/// they are for their owner only (0600).
inline constexpr QFileDevice::Permissions PrivateFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner;

/// Reads an open descriptor to its end, going on after an interrupted read.
/// False, with the reason, on a read error or when more than maxBytes come.
/// `regularSize` is the size fstat gave for a regular file: a read that
/// comes short at that size is its end, which saves the read that would
/// give nothing.
bool readToEnd(int fd, QByteArray* bytes, QString* error = nullptr,
               qint64 maxBytes = 16 * 1024 * 1024, qint64 regularSize = -1);

/// Reads a settings or data file of the suite folder whole. Only a regular
/// file is read, and nothing put in its place (a FIFO, a device) can make
/// the call wait; false, with the reason, otherwise or when the file is
/// larger than maxBytes.
bool readDataFile(const QString& path, QByteArray* bytes, QString* error = nullptr,
                  qint64 maxBytes = 16 * 1024 * 1024);

/// Reads the first line of a data file (as readDataFile does); false when
/// the file cannot be read or holds no line.
bool readFirstLine(const QString& path, QByteArray* line, QString* error = nullptr);

/// Writes the lines, each ended by CR LF, replacing the file; the file is
/// private to its owner.
bool writeLines(const QString& path, const QList<QByteArray>& lines, QString* error = nullptr);

/// Appends one line ended by CR LF (the file is opened, written and closed);
/// a file it creates is private to its owner.
bool appendLine(const QString& path, const QByteArray& line, QString* error = nullptr);

/// Deletes the files of a folder whose names match a wildcard pattern
/// ("map*.bat", "*.map"); a pattern that matches nothing is passed over.
void deleteMatching(const QString& folder, const QString& pattern);

} // namespace platform
