#include "formats/exchange.h"

#include "formats/hex.h"

#include <QString>
#include <algorithm>

namespace formats {

QByteArray registeredLine(const QByteArray& path, const QByteArray& arguments)
{
    // The readers split the line as QProcess::splitCommand does, on the text
    // decoded from UTF-8: any character it takes for white space separates,
    // and a quote toggles quoting unless three come together. Bytes that are
    // no UTF-8 decode to no white space and no quote, whichever way the
    // reader carries them.
    const QString text = QString::fromUtf8(path);
    const bool needsQuotes = std::any_of(
        text.cbegin(), text.cend(), [](QChar c) { return c.isSpace() || c == QLatin1Char('"'); });
    QByteArray line;
    if (needsQuotes) {
        QByteArray inner = path;
        inner.replace('"', QByteArrayLiteral("\"\"\""));
        line = '"' + inner + '"';
    } else {
        line = path;
    }
    return line + ' ' + arguments;
}

std::optional<QByteArray> portsLine(int port, const QByteArray& program)
{
    if (program.contains('\r') || program.contains('\n') || program.contains('\t'))
        return std::nullopt;
    return QByteArray::number(port) + '\t' + program;
}

namespace {
const char PortLeftOut[] = " is left out: the path of its program holds a line break or TAB: ";
} // namespace

QByteArray portLeftOutText(int port, const QByteArray& shownPath)
{
    return QByteArray::number(port) + PortLeftOut + shownPath;
}

bool isPortLeftOutText(const QByteArray& line)
{
    const qsizetype marker = line.indexOf(PortLeftOut);
    return marker > 0 && std::all_of(line.cbegin(), line.cbegin() + marker,
                                     [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<PortOwner> portOwnerOfLine(const QByteArray& line)
{
    const qsizetype tab = line.indexOf('\t');
    if (tab <= 0)
        return std::nullopt;
    PortOwner owner{line.left(tab), line.mid(tab + 1)};
    for (const char c : owner.port) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    return owner;
}

bool isDigestText(const QByteArray& name)
{
    return name.size() == 32 && isUpperHexText(name);
}

QByteArray packerLogLine(const QByteArray& path, const QByteArray& packer)
{
    return path + '\t' + packer;
}

std::optional<PackerHit> packerHitOfLine(const QByteArray& line)
{
    const qsizetype tab = line.lastIndexOf('\t');
    if (tab < 0)
        return std::nullopt;
    return PackerHit{line.left(tab), line.mid(tab + 1)};
}

} // namespace formats
