/*
 * Maps each Check to its name in the JSON output; a value outside the enum falls through to an
 * empty name.
 */
#include "scanner/findings.h"

namespace scanner {

QByteArray checkName(Check check)
{
    switch (check) {
    case Check::Blacklist:
        return "blacklist";
    case Check::Api:
        return "api";
    case Check::ParentalControl:
        return "parental_control";
    case Check::InstallPath:
        return "install_path";
    case Check::Packer:
        return "packer";
    case Check::Port:
        return "port";
    }
    return {};
}

} // namespace scanner
