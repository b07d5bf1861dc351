#pragma once

#include "platform/io.h"
#include "platform/safefile.h"

#include <QByteArray>
#include <QString>
#include <sys/types.h>

namespace lockbox {

/// Why nothing may be written at path whatever the overwrite choice: a
/// symbolic link there (dangling or not), a folder or anything else but a
/// regular file, or a path that names no file. Empty when path is missing or
/// a regular file, and when its folder cannot be reached (writing there
/// says why). The last component is looked at without following a link.
QString destinationRefusal(const QString& path);

/// A command's output. It is written to a temporary file in the
/// destination's folder and takes the destination's name only when complete
/// and flushed, so a failure leaves an existing destination as it was. The
/// folder is held open from open() on, every step names the entry relative
/// to it, and nothing ever follows a symbolic link at the destination: one
/// placed there at any moment is refused, never written through or replaced.
class OutputFile
{
public:
    OutputFile() = default;
    /// Removes the temporary file unless commit() put it in place.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Opens the destination's folder and checks the destination: refused as
    /// destinationRefusal() says, and when it exists without overwrite.
    /// Nothing is created yet; the first write() creates the temporary file.
    bool open(const QString& path, bool overwrite, QString* error);

    /// The command's source, open at fd: the output never takes its place,
    /// even when another name has come to lead to it since the checks.
    void keepApartFrom(int fd);

    bool write(const char* data, qint64 size, QString* error);

    /// Flushes the data to the disk, then gives the temporary file the
    /// destination's name: beside nothing, or in place of a regular file
    /// when overwriting; never in place of a link, folder or other entry.
    bool commit(QString* error);

private:
    bool createTemporary(QString* error);
    bool fail(QString* error, const QString& text);
    bool failWithErrno(QString* error, const char* what, int code);
    bool putInPlace(QString* error);
    bool putBesideNothing(QString* error);
    void discard();

    QString m_path;
    platform::Descriptor m_folder;
    QByteArray m_name;
    platform::AtomicFile m_output;
    bool m_overwrite = false;
    /// Mode of the regular file that was at the destination, kept by its
    /// replacement; -1 when there was none.
    int m_replacedMode = -1;
    bool m_keepApart = false;
    dev_t m_sourceDevice = 0;
    ino_t m_sourceInode = 0;
};

} // namespace lockbox
