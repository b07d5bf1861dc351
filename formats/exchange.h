#pragma once

// The files the programs of the suite hand to each other in the suite folder:
// their names and the layout of their lines, in one place. Reading and
// writing the files themselves (line ends, size bounds, private modes) is the
// platform's text-file layer; what a line means is here.

#include <QByteArray>
#include <optional>

namespace formats {

// The plug-in registration: tweak appends to the three files in step, one
// line per accepted product; the scanner runs every line of the command file
// at each scan, invoke the lines whose state is EnabledState.
inline constexpr char CommandLineFile[] = "plugins/commandline.dat";
inline constexpr char StatusFile[] = "plugins/status.dat";
inline constexpr char ProductsFile[] = "plugins/products.dat";
inline constexpr char EnabledState[] = "//enabled";
/// Stands in a registered command line for the drive root or target that the
/// reader runs it on (exact, case-sensitive).
inline constexpr char PathMarker[] = "[path]";

// The plug-in listing: the scanner's "Plugins" command lists the drive into
// ListingFile and creates ListingDoneFile once the listing is complete; tweak
// matches the listing against the delivered support list.
inline constexpr char ListingFile[] = "c_drive.map";
inline constexpr char ListingDoneFile[] = "c_drive.fin";
inline constexpr char SupportFile[] = "AVSupport.dat";

/// What each line of a listing names: batchrun, asked with --kinds, writes
/// beside a listing it writes to a file (">", not ">>") a file of the same
/// name with ListingKindsSuffix added, one byte a line: ListingFolderKind
/// for a folder, ListingOtherKind for anything else, as lstat would tell
/// them. The bytes go out before the lines they describe, so a reader of a
/// listing still being written has the byte of every line it has read.
inline constexpr char ListingKindsSuffix[] = ".kinds";
inline constexpr char ListingFolderKind = 'd';
inline constexpr char ListingOtherKind = 'f';

/// The quarantine: the scanner puts a copy of each detected file here,
/// named by its digest text (32 upper-case hex digits, no extension);
/// Uplift sends every plain file of it and the scanner's Exit starts Uplift
/// when there is one. Both pass over dot files, which is where the scanner
/// keeps what is no copy.
inline constexpr char QuarantineFolder[] = "quarantine";
/// Whether a name is that of a copy: 32 upper-case hex digits.
bool isDigestText(const QByteArray& name);
/// The scanner's record of every action on a detected file, in the
/// quarantine folder (a dot file, so never taken for a copy).
inline constexpr char QuarantineRecordsFile[] = ".records";

/// ConnMap's port list, read by the scanner's port scan.
inline constexpr char PortsFile[] = "ports.map";

/// The packer analyzer's list of files to examine.
inline constexpr char PackerListFile[] = "files.map";

/// The folder of the packer analyzer's logs, one "MM-DD-YYYY.log" a day,
/// a line per hit; the scanner reads the lines a scan added.
inline constexpr char PackerLogFolder[] = "WrapscanResults";

/// One hit of the packer analyzer: the file and the packer's name.
struct PackerHit
{
    QByteArray path;
    QByteArray packer;
};

/// The log line of a hit: "<path>\t<packer>".
QByteArray packerLogLine(const QByteArray& path, const QByteArray& packer);

/// Splits a log line at its last TAB (a packer's name holds none); nothing
/// for a line without one.
std::optional<PackerHit> packerHitOfLine(const QByteArray& line);

/// The line of plugins/commandline.dat for an accepted product: the listed
/// path, then one blank and the argument text. A path that the command-line
/// splitter would cut (a blank or other white space) or whose quotes it would
/// read as quoting is put between double quotes, its own quotes tripled, so
/// the readers always get the whole path back as the program. The path's
/// bytes are written as they are.
QByteArray registeredLine(const QByteArray& path, const QByteArray& arguments);

/// One line of ports.map: a port and the program that holds it open.
struct PortOwner
{
    QByteArray port;
    QByteArray program;
};

/// The ports.map line "<port>\t<path>"; nothing when the path holds a CR, an
/// LF or a TAB: written as it is, such a path would read back as another
/// port and program.
std::optional<QByteArray> portsLine(int port, const QByteArray& program);

/// Splits a ports.map line at its first TAB; nothing for a line without one
/// or without digits before it (portsLine writes neither).
std::optional<PortOwner> portOwnerOfLine(const QByteArray& line);

/// What ConnMap says, on standard error as well as in its box, of a port it
/// leaves out of ports.map because its program's path holds a CR, an LF or
/// a TAB; `shownPath` is that path with those escaped. The scanner takes
/// such lines into its pane, since the port goes unverified.
QByteArray portLeftOutText(int port, const QByteArray& shownPath);
/// Whether `line` is such a text.
bool isPortLeftOutText(const QByteArray& line);

} // namespace formats
