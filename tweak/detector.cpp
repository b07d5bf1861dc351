#include "tweak/detector.h"

#include "platform/safefile.h"
#include "platform/textfile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tweak {

namespace {

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

QByteArray upperAscii(QByteArrayView text)
{
    QByteArray out(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        out[i] = upper(text[i]);
    return out;
}

QString failed(const QString& file, const QString& failure)
{
    return file + QStringLiteral(": ") + failure;
}

// The failure of opening `path` in the words of the system: a missing file is
// "file not found", a missing folder on its way "path not found".
QString openFailure(const QString& path, int error)
{
    if (error == ENOENT)
        return QFileInfo(QFileInfo(path).absolutePath()).isDir() ? QStringLiteral("file not found")
                                                                 : QStringLiteral("path not found");
    if (error == ENOTDIR)
        return QStringLiteral("path not found");
    return qt_error_string(error);
}

// Opens a file the program reads for reading. Only a regular file is taken:
// nothing put in its place (a FIFO, a device) can make the program wait.
bool openRegular(const QString& path, platform::Descriptor* fd, QString* error)
{
    fd->reset(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd->valid()) {
        *error = failed(path, openFailure(path, errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
        *error = failed(path, qt_error_string(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = failed(path, QStringLiteral("it is not a regular file"));
        return false;
    }
    return true;
}

// Reads some bytes; false with the reason on a read error, true with *got 0
// at the end.
bool readSome(int fd, char* into, size_t size, ssize_t* got)
{
    for (;;) {
        *got = ::read(fd, into, size);
        if (*got >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool readWhole(const QString& path, QByteArray* bytes, QString* error)
{
    platform::Descriptor fd;
    if (!openRegular(path, &fd, error))
        return false;
    bytes->clear();
    char chunk[65536];
    for (;;) {
        ssize_t got = 0;
        if (!readSome(fd.get(), chunk, sizeof chunk, &got)) {
            *error = failed(path, qt_error_string(errno));
            return false;
        }
        if (got == 0)
            return true;
        bytes->append(chunk, got);
    }
}

// Creates a plug-in file that is absent, private to its owner, and leaves an
// existing one as it is.
bool ensureFile(const QString& path, QString* error)
{
    platform::Descriptor fd(::open(QFile::encodeName(path).constData(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = failed(path, openFailure(path, errno));
        return false;
    }
    return true;
}

bool append(const QString& path, const QByteArray& line, QString* error)
{
    QString why;
    if (platform::appendLine(path, line, &why))
        return true;
    *error = failed(path, why);
    return false;
}

// Calls `line` for every line of a file read in pieces, so a listing of any
// size takes flat memory. Lines end at CR LF, a lone CR or a lone LF.
class ListingReader
{
public:
    explicit ListingReader(int fd) : m_fd(fd), m_buffer(1 << 20) {}

    template <typename F> bool forEachLine(F&& line, QString* error)
    {
        size_t begin = 0;
        size_t end = 0;
        bool atEnd = false;
        for (;;) {
            const char* data = m_buffer.data();
            const char* lf = static_cast<const char*>(std::memchr(data + begin, '\n', end - begin));
            const size_t stop = lf ? size_t(lf - data) : end;
            const char* cr =
                static_cast<const char*>(std::memchr(data + begin, '\r', stop - begin));
            if (cr) {
                const size_t at = size_t(cr - data);
                if (at + 1 == end && !atEnd) {
                    // The CR may be the first half of a CR LF still to come.
                } else {
                    if (!line(QByteArrayView(data + begin, qsizetype(at - begin))))
                        return true;
                    begin = at + 1;
                    if (begin < end && data[begin] == '\n')
                        ++begin;
                    continue;
                }
            } else if (lf) {
                if (!line(QByteArrayView(data + begin, qsizetype(stop - begin))))
                    return true;
                begin = stop + 1;
                continue;
            }
            if (atEnd) {
                if (begin < end)
                    line(QByteArrayView(data + begin, qsizetype(end - begin)));
                return true;
            }
            // Keep the unfinished line at the front and read more behind it.
            std::memmove(m_buffer.data(), data + begin, end - begin);
            end -= begin;
            begin = 0;
            if (end == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2);
            ssize_t got = 0;
            if (!readSome(m_fd, m_buffer.data() + end, m_buffer.size() - end, &got)) {
                *error = qt_error_string(errno);
                return false;
            }
            if (got == 0)
                atEnd = true;
            end += size_t(got);
        }
    }

private:
    int m_fd;
    std::vector<char> m_buffer;
};

} // namespace

QByteArray executableName(QByteArrayView listingLine)
{
    const qsizetype slash = listingLine.lastIndexOf('/');
    return upperAscii(listingLine.sliced(slash + 1));
}

QByteArray productName(QByteArrayView commandLine, QByteArrayView suffix)
{
    const qsizetype blank = commandLine.indexOf(' ');
    QByteArray name = upperAscii(blank < 0 ? commandLine : commandLine.first(blank));
    const QByteArray upperSuffix = upperAscii(suffix);
    if (!upperSuffix.isEmpty() && !name.contains(upperSuffix))
        name += upperSuffix;
    return name;
}

bool namesMatch(QByteArrayView listingLine, QByteArrayView commandLine, QByteArrayView suffix)
{
    const QByteArray name = executableName(listingLine);
    return !name.isEmpty() && name == productName(commandLine, suffix);
}

QByteArray argumentText(const QByteArray& commandLine)
{
    const qsizetype blank = commandLine.indexOf(' ');
    return blank < 0 ? QByteArray() : commandLine.mid(blank + 1);
}

QByteArray displayName(const QByteArray& nameLine)
{
    if (nameLine.isEmpty())
        return {};
    // A marker written in UTF-8 takes its continuation bytes along.
    qsizetype skip = 1;
    if (uchar(nameLine.at(0)) >= 0xC0) {
        while (skip < nameLine.size() && (uchar(nameLine.at(skip)) & 0xC0) == 0x80)
            ++skip;
    }
    return nameLine.mid(skip);
}

QString questionText(const QByteArray& displayName)
{
    return QStringLiteral("Would you like to enable ") + QString::fromLocal8Bit(displayName) +
           QStringLiteral(" as a plugin?");
}

QByteArray registeredLine(const QByteArray& path, const QByteArray& arguments)
{
    // The readers split the line as QProcess::splitCommand does, on the text
    // decoded from the local encoding: any character it takes for white space
    // separates, and a quote toggles quoting unless three come together.
    const QString text = QString::fromLocal8Bit(path);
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

bool SupportList::parse(const QByteArray& bytes, QString* error, QByteArrayView suffix)
{
    m_products.clear();
    m_index.clear();
    m_lengths.clear();
    const QList<QByteArray> lines = platform::splitLines(bytes);
    if (lines.size() % 2 != 0) {
        *error = QStringLiteral("input past end of file: the name line %1 has no command line")
                     .arg(lines.size());
        return false;
    }
    for (qsizetype i = 0; i < lines.size(); i += 2) {
        const Product product{lines.at(i), lines.at(i + 1), int(i + 1)};
        const QByteArray name = productName(product.commandLine, suffix);
        m_index[name.toStdString()].push_back(int(m_products.size()));
        if (size_t(name.size()) >= m_lengths.size())
            m_lengths.resize(size_t(name.size()) + 1);
        m_lengths[size_t(name.size())] = true;
        m_products.append(product);
    }
    return true;
}

const std::vector<int>* SupportList::find(std::string_view executableName) const
{
    const auto it = m_index.find(executableName);
    return it == m_index.end() ? nullptr : &it->second;
}

bool detectPlugins(const Answer& answer, QString* error, const std::function<void()>& yield)
{
    for (const QString& file : {CommandLineFile, StatusFile, ProductsFile}) {
        if (!ensureFile(file, error))
            return false;
    }

    platform::Descriptor listing;
    if (!openRegular(ListingFile, &listing, error))
        return false;

    QByteArray supportBytes;
    if (!readWhole(SupportFile, &supportBytes, error))
        return false;
    SupportList support;
    QString why;
    if (!support.parse(supportBytes, &why)) {
        *error = failed(SupportFile, why);
        return false;
    }

    // Lines are compared by their upper-cased last part; the buffer is reused
    // so that a listing line that can match costs no allocation.
    std::string name;
    qint64 lineCount = 0;
    bool ok = true;
    ListingReader reader(listing.get());
    const bool read = reader.forEachLine(
        [&](QByteArrayView line) {
            if ((++lineCount & 0xFFF) == 0)
                yield();
            const void* slash = ::memrchr(line.data(), '/', size_t(line.size()));
            const QByteArrayView last =
                slash ? line.sliced(static_cast<const char*>(slash) - line.data() + 1) : line;
            if (last.isEmpty() || !support.hasNameOfLength(last.size()))
                return true;
            name.resize(size_t(last.size()));
            for (qsizetype i = 0; i < last.size(); ++i)
                name[size_t(i)] = upper(last[i]);
            const std::vector<int>* matches = support.find(name);
            if (!matches)
                return true;
            // The readers replace every "[path]" in a registered line, one in
            // the listed path too: such a path would name another program.
            if (line.contains(QByteArrayView("[path]")))
                return true;
            const QByteArray path = line.toByteArray();
            for (const int index : *matches) {
                const Product& product = support.product(index);
                if (product.nameLine.isEmpty()) {
                    *error = failed(SupportFile, QStringLiteral("invalid argument: the name line "
                                                                "%1 is empty")
                                                     .arg(product.lineNumber));
                    ok = false;
                    return false;
                }
                Offer offer;
                offer.path = path;
                offer.product = &product;
                offer.displayName = displayName(product.nameLine);
                offer.question = questionText(offer.displayName);
                if (!answer(offer))
                    continue;
                if (!append(CommandLineFile,
                            registeredLine(path, argumentText(product.commandLine)), error) ||
                    !append(StatusFile, QByteArray(EnabledState), error) ||
                    !append(ProductsFile, offer.displayName, error)) {
                    ok = false;
                    return false;
                }
            }
            return true;
        },
        &why);
    if (!read) {
        *error = failed(ListingFile, why);
        return false;
    }
    return ok;
}

} // namespace tweak
