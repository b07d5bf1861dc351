#pragma once

// A reputation tree read straight from a local folder: a file:// address
// answers as an HTTP fetch of the same tree would, with no server running.
// HttpClient and FetchPool hand every file:// address to this reader, so the
// callers judge its results as they judge an HTTP answer.
//
// The files are opened without blocking (O_NONBLOCK, O_NOCTTY) and only a
// regular file is read, so a FIFO or a device placed in the tree can neither
// hold the scan up nor be touched; the read stops at the body limit.

#include "platform/httpfetch.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

namespace platform {

/// True for a file:// address, the scheme in any case.
bool isFileUrl(QByteArrayView url);

/// The local path a file:// address names. Its host must be empty or
/// "localhost"; its path is absolute and is decoded one component at a time.
/// Nothing, with plain words in `why` (never the address), for another host
/// and for a path that could leave the folder it names: a ".." component, or
/// an escape that decodes to "/" or to a NUL byte.
std::optional<QByteArray> fileUrlPath(QByteArrayView url, QString* why);

/// Reads the file a file:// address names, judged as an HTTP answer is.
/// Ok: a regular file read whole. NotListed: nothing is there, as a 404.
/// Failed, with plain words: the address is refused (fileUrlPath()), the file
/// is no regular file, other users may write it, it is larger than
/// `maxBodyBytes` (0 or less: no bound), or it cannot be opened or read. The
/// result's httpStatus stays 0.
FetchResult fetchLocalFile(QByteArrayView url, qint64 maxBodyBytes);

/// Why the folder a file:// address names cannot serve as a tree: it is
/// missing, no folder, unreadable, or every user may write it. Nothing when
/// it can.
std::optional<QString> localFolderProblem(QByteArrayView url);

} // namespace platform
