#include "fuzz/drivechecks.h"

#include "fuzz/fuzzsupport.h"

namespace fuzzsupport {

void checkDriveTable(const QList<platform::Drive>& table)
{
    FUZZ_CHECK(!table.isEmpty() && table.size() <= 26);
    for (qsizetype i = 0; i < table.size(); ++i) {
        const platform::Drive& drive = table.at(i);
        FUZZ_CHECK(drive.letter.size() == 2 && drive.letter.at(1) == QLatin1Char(':'));
        const char16_t letter = drive.letter.at(0).unicode();
        // [Drives] may name "a:" and "b:" too; mounts only get "d:" on.
        FUZZ_CHECK(letter >= u'a' && letter <= u'z');
        FUZZ_CHECK(i == 0 || table.at(i - 1).letter < drive.letter);
        FUZZ_CHECK(drive.root.startsWith('/'));
        FUZZ_CHECK(drive.root == "/" || !drive.root.endsWith('/'));
        FUZZ_CHECK(platform::driveRootText(drive).endsWith('/'));
        FUZZ_CHECK(platform::driveListEntry(drive).left(2) == drive.letter);

        const std::optional<platform::Drive> found = platform::findDrive(table, drive.letter);
        FUZZ_CHECK(found && *found == drive);
        FUZZ_CHECK(platform::findDrive(table, drive.letter.toUpper()) == found);

        // The working directory is the root of this drive: the drive that
        // holds it must have that very root (the longest root wins).
        const int current = platform::currentDriveIndex(table, drive.root);
        FUZZ_CHECK(current >= 0 && current < table.size());
        FUZZ_CHECK(table.at(current).root == drive.root);
    }
}

} // namespace fuzzsupport
