/*
 * Collects spool records in one memory buffer per part, chosen by the digest's first byte. When a
 * buffer fills, its repeats are dropped and what is left is appended to that part's file in a
 * temporary folder. parseRecords and appendRecord read and write the same record layout, and add
 * uses both around dropRepeats. A part's file is created on its first flush, so a part never
 * flushed has no file. readPart reads only the file, so flush must come first or buffered records
 * go unseen.
 */
#include "reputation/lists/spool.h"

#include "platform/io.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace reputation {

namespace {

// Returns the message for errno as it stands when this is called.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

QByteArrayView nameOf(const Record& record, const QByteArray& names)
{
    // A view into `names`. It stays valid only while `names` is unchanged, and `names` must be the
    // store the record's nameAt refers to.
    return QByteArrayView(names).sliced(record.nameAt, record.nameSize);
}

qsizetype parseRecords(QByteArrayView bytes, std::vector<Record>* records, QByteArray* names)
{
    qsizetype at = 0;
    // Stops at the first record that does not fit wholly. With 40 bytes and a name size of 20, 29
    // + 20 = 49 > 40, so 0 is returned and the bytes are left to be carried.
    while (at + RecordHeader <= bytes.size()) {
        quint32 nameSize = 0;
        // The fields are copied in the machine's own byte order, the same way appendRecord wrote
        // them.
        std::memcpy(&nameSize, bytes.data() + at + 25, 4);
        if (at + RecordHeader + qsizetype(nameSize) > bytes.size())
            break;
        Record record{};
        record.kind = static_cast<quint8>(bytes.at(at));
        std::memcpy(record.digest, bytes.data() + at + 1, 16);
        std::memcpy(&record.order, bytes.data() + at + 17, 8);
        // Names are appended to the store in record order, and nameAt is each name's offset in it.
        record.nameAt = names->size();
        record.nameSize = nameSize;
        names->append(bytes.sliced(at + RecordHeader, nameSize));
        records->push_back(record);
        at += RecordHeader + nameSize;
    }
    return at;
}

void appendRecord(QByteArray* out, quint8 kind, const unsigned char* digest, quint64 order,
                  QByteArrayView name)
{
    const quint32 nameSize = static_cast<quint32>(name.size());
    const qsizetype at = out->size();
    // The buffer grows by exactly one record: 29 header bytes plus the name, so 32 bytes for a
    // three-byte name.
    out->resize(at + RecordHeader + nameSize);
    char* to = out->data() + at;
    to[0] = static_cast<char>(kind);
    std::memcpy(to + 1, digest, 16);
    std::memcpy(to + 17, &order, 8);
    std::memcpy(to + 25, &nameSize, 4);
    if (nameSize > 0)
        std::memcpy(to + RecordHeader, name.data(), nameSize);
}

void dropRepeats(std::vector<Record>* records, QByteArray* names,
                 const std::function<void(quint64)>& dropped)
{
    // Sorting by digest, kind, name and then order puts equal records side by side with the
    // earliest listing first. The first listing is therefore the one kept, and only later ones are
    // dropped.
    std::sort(records->begin(), records->end(), [names](const Record& a, const Record& b) {
        if (const int byDigest = std::memcmp(a.digest, b.digest, 16); byDigest != 0)
            return byDigest < 0;
        if (a.kind != b.kind)
            return a.kind < b.kind;
        if (const int byName = nameOf(a, *names).compare(nameOf(b, *names)); byName != 0)
            return byName < 0;
        return a.order < b.order;
    });
    QByteArray kept;
    size_t out = 0;
    for (size_t i = 0; i < records->size(); ++i) {
        Record record = (*records)[i];
        // This compacts in place, with `out` counting the records kept. The last kept record's
        // name has already moved to `kept`, which is why it is compared there.
        const Record* last = out > 0 ? &(*records)[out - 1] : nullptr;
        if (last && std::memcmp(last->digest, record.digest, 16) == 0 &&
            last->kind == record.kind &&
            QByteArrayView(kept).sliced(last->nameAt, last->nameSize) == nameOf(record, *names)) {
            // The same digest, kind and name at orders 5 and 9 keep the record of order 5 and
            // report 9.
            dropped(record.order);
            continue;
        }
        const QByteArrayView name = nameOf(record, *names);
        record.nameAt = kept.size();
        kept.append(name);
        (*records)[out++] = record;
    }
    // The store shrinks to the kept names, and the names of dropped records are left out.
    records->resize(out);
    *names = kept;
}

Spool::Spool(const QString& spoolTemplate)
    : m_dir(spoolTemplate.isEmpty() ? QString() : spoolTemplate)
{
    // -1 marks a part with no file yet. flushPart opens the file on first use, and the destructor
    // closes only the opened ones.
    m_fds.fill(-1);
}

Spool::~Spool()
{
    for (int fd : m_fds) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool Spool::add(quint8 kind, const unsigned char* digest, quint64 order, QByteArrayView name,
                QString* error)
{
    // The first digest byte picks one of the 256 parts, so every record of one digest lands in the
    // same part.
    const int part = digest[0];
    QByteArray& buffer = m_buffers[part];
    appendRecord(&buffer, kind, digest, order, name);
    if (buffer.size() < BufferSize)
        return true;
    // Repeats are dropped before the part is written; a buffer they
    // made up mostly stays in memory to gather more.
    std::vector<Record> records;
    QByteArray names;
    parseRecords(buffer, &records, &names);
    dropRepeats(&records, &names, m_dropped);
    buffer.clear();
    for (const Record& record : records)
        appendRecord(&buffer, record.kind, record.digest, record.order, nameOf(record, names));
    // A 64 KiB buffer that drops to 20 KiB stays in memory to gather more. One left at 40 KiB,
    // which is at least 32 KiB, is written out and cleared.
    return buffer.size() < BufferSize / 2 || flushPart(part, error);
}

bool Spool::flush(QString* error)
{
    // Stops at the first part that fails. Parts before it are already written and cleared, and
    // later parts keep their buffers.
    for (int part = 0; part < PartCount; ++part) {
        if (!flushPart(part, error))
            return false;
    }
    return true;
}

bool Spool::readPart(int part, qsizetype pieceSize,
                     const std::function<qsizetype(QByteArrayView)>& take, QString* error)
{
    // A part that was never flushed has no file and reads as empty, without calling take.
    if (m_fds[part] < 0)
        return true;
    // Read from the start; the part is written with O_APPEND, so where
    // reading leaves the offset does not matter to later writes.
    const off_t size = ::lseek(m_fds[part], 0, SEEK_END);
    if (size < 0 || ::lseek(m_fds[part], 0, SEEK_SET) != 0) {
        *error = QStringLiteral("cannot read the spool: %1").arg(errnoText());
        return false;
    }
    QByteArray bytes;
    qsizetype carried = 0;
    // Each pass reads at most pieceSize bytes (at least 1) after the bytes carried over, gives the
    // whole run to take, and moves the unused tail to the front.
    for (off_t offset = 0; offset < size;) {
        const qsizetype want = static_cast<qsizetype>(
            std::min<off_t>(std::max<qsizetype>(pieceSize, 1), size - offset));
        bytes.resize(carried + want);
        const ssize_t got =
            platform::readFull(m_fds[part], bytes.data() + carried, static_cast<size_t>(want));
        // A short count means the read failed or the file ended early. errno is used only for a
        // negative result.
        if (got != want) {
            *error = QStringLiteral("cannot read the spool: %1")
                         .arg(got < 0 ? errnoText() : QStringLiteral("it ends early"));
            return false;
        }
        offset += want;
        const qsizetype used = take(bytes);
        carried = bytes.size() - used;
        std::memmove(bytes.data(), bytes.constData() + used, static_cast<size_t>(carried));
    }
    // Bytes still carried after the last piece belong to a record that take could not complete.
    if (carried > 0) {
        *error = QStringLiteral("cannot read the spool: it ends inside a record");
        return false;
    }
    return true;
}

bool Spool::flushPart(int part, QString* error)
{
    QByteArray& buffer = m_buffers[part];
    if (buffer.isEmpty())
        return true;
    // The temporary folder is made when the Spool is built, but its failure shows only here, once
    // a part first needs a file.
    if (!m_dir.isValid()) {
        *error = QStringLiteral("cannot make a spool folder: %1").arg(m_dir.errorString());
        return false;
    }
    if (m_fds[part] < 0) {
        // O_EXCL refuses a file that already exists under the name, and mode 0600 gives access
        // only to the owner.
        const QByteArray path =
            QFile::encodeName(m_dir.path() + QStringLiteral("/part-%1").arg(part));
        m_fds[part] =
            ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
        if (m_fds[part] < 0) {
            *error =
                QStringLiteral("cannot write the spool in %1: %2").arg(m_dir.path(), errnoText());
            return false;
        }
    }
    if (!platform::writeAll(m_fds[part], buffer.constData(), static_cast<size_t>(buffer.size()))) {
        *error = QStringLiteral("cannot write the spool in %1: %2").arg(m_dir.path(), errnoText());
        return false;
    }
    // The buffer is cleared only after the whole of it is written, so a failed write leaves its
    // records in memory.
    buffer.clear();
    return true;
}

} // namespace reputation
