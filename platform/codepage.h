#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

/// Converts text to the suite's single-byte code page (Windows-1252), so that
/// bytes derived from text are the same wherever they are made. Characters
/// without a single-byte form become '?' and clear *ok when it is given.
QByteArray toSingleByte(const QString& text, bool* ok = nullptr);

/// Converts single-byte text back; every byte has a character.
QString fromSingleByte(const QByteArray& bytes);

/// True when every character of text has a single-byte form.
bool isSingleByteText(const QString& text);

} // namespace platform
