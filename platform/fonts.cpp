/*
 * The substitutions are registered before the default font is set, because that font names a face
 * that resolves only through them.
 */
#include "platform/fonts.h"

#include <QApplication>
#include <QFont>

namespace platform {

void applySuiteFonts()
{
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
    QFont::insertSubstitution(QStringLiteral("Courier New"), QStringLiteral("Liberation Mono"));
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSizeF(8.25);
    QApplication::setFont(font);
}

} // namespace platform
