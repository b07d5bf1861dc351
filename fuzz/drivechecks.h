#pragma once

// The promises of the drive table that both the mount table and the settings
// file feed.

#include "platform/drives.h"

namespace fuzzsupport {

/// Checks what buildDriveTable() promises of any table: one entry per letter
/// from "a:" to "z:", sorted, every root absolute and without a closing "/"
/// (but "/" itself), and each drive found again by its letter.
void checkDriveTable(const QList<platform::Drive>& table);

} // namespace fuzzsupport
