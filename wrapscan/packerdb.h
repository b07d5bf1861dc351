#pragma once

// The signature list packer.db: one packer per line, its name, "=", then the
// signature as hexadecimal digits, two per byte. The format has no comments.

#include <QByteArray>
#include <QString>

namespace wrapscan {

struct Signature
{
    QByteArray name;
    QByteArray bytes;
};

/// Reads one line of packer.db. The name ends at the first "="; all after it
/// are digits (either case), a lone last digit standing for one byte of its
/// own value ("ABC" gives 0xAB 0x0C). False, with the reason, for a line
/// without "=" (an empty one too) or a character that is no hexadecimal
/// digit.
bool parseSignatureLine(const QByteArray& line, Signature* signature, QString* error);

/// Whether a signature counts as found in a header: its first occurrence
/// must begin after the header's first byte. So a signature that begins at
/// the first byte is not reported even when it occurs again further on, and
/// an empty signature never is.
bool isFound(const QByteArray& header, const QByteArray& signature);

} // namespace wrapscan
