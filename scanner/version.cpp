/*
 * Builds the version text: a fixed prefix followed by the major, minor and patch numbers joined
 * without separators.
 */
#include "scanner/version.h"

namespace scanner {

QString versionDigits()
{
    return QString::number(OVREL_VERSION_MAJOR) + QString::number(OVREL_VERSION_MINOR) +
           QString::number(OVREL_VERSION_PATCH);
}

QString versionText()
{
    return QStringLiteral("Ovrel Sentry Ver. ") + versionDigits();
}

} // namespace scanner
