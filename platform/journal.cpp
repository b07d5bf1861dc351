/*
 * Builds one NAME=value buffer per field and hands them together as an iovec array to
 * sd_journal_sendv.
 */
#include "platform/journal.h"

#include <cstring>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <vector>

namespace platform {

bool sendToJournal(const QList<JournalField>& fields, QString* error)
{
    // Both vectors are reserved to the field count, so pieces never reallocates while iovecs point
    // into it.
    std::vector<QByteArray> pieces;
    pieces.reserve(size_t(fields.size()));
    std::vector<iovec> vectors;
    vectors.reserve(size_t(fields.size()));
    for (const JournalField& field : fields) {
        pieces.push_back(field.name + '=' + field.value);
        QByteArray& piece = pieces.back();
        vectors.push_back({piece.data(), size_t(piece.size())});
    }
    const int result = sd_journal_sendv(vectors.data(), int(vectors.size()));
    if (result < 0) {
        *error = QString::fromLocal8Bit(std::strerror(-result));
        return false;
    }
    return true;
}

} // namespace platform
