#include "tweak/detector.h"

#include "formats/exchange.h"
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

// The listing's lines, read a piece at a time and given as views into the
// piece, so a line costs no copy of its own: a line ends at CR LF, LF or a CR
// alone, a CR at the end of a piece waits for the next piece to tell, and a
// last line without an end is a line too.
class ListingReader
{
public:
    explicit ListingReader(int fd) : m_fd(fd) {}

    /// The next line, valid until the next call. False at the end of the
    /// file and on a read error, which error() then gives.
    bool next(QByteArrayView* line);
    int error() const { return m_error; }

private:
    bool fill();

    static constexpr qsizetype Piece = 1 << 20;
    int m_fd;
    QByteArray m_buffer;
    qsizetype m_pos = 0;  // the first byte not given yet
    qsizetype m_size = 0; // the bytes read into m_buffer
    int m_error = 0;
};

// Reads the next piece after what is not given yet; the buffer grows only
// while one line fills it.
bool ListingReader::fill()
{
    if (m_pos > 0) {
        std::memmove(m_buffer.data(), m_buffer.constData() + m_pos, size_t(m_size - m_pos));
        m_size -= m_pos;
        m_pos = 0;
    }
    if (m_buffer.size() - m_size < Piece)
        m_buffer.resize(m_size + Piece);
    ssize_t got;
    do {
        got = ::read(m_fd, m_buffer.data() + m_size, size_t(m_buffer.size() - m_size));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        m_error = errno;
        return false;
    }
    m_size += got;
    return got > 0;
}

bool ListingReader::next(QByteArrayView* line)
{
    for (;;) {
        const char* data = m_buffer.constData();
        const char* start = data + m_pos;
        const char* end = data + m_size;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', size_t(end - start)));
        const auto* cr =
            static_cast<const char*>(std::memchr(start, '\r', size_t((lf ? lf : end) - start)));
        const char* stop = cr ? cr : lf;
        if (!stop || (stop + 1 == end && *stop == '\r')) {
            if (fill())
                continue;
            if (m_error != 0 || m_pos >= m_size)
                return false;
            // Nothing more comes: the rest, or what is before its last CR,
            // is the last line.
            *line = QByteArrayView(m_buffer.constData() + m_pos,
                                   m_size - m_pos - (m_buffer.at(m_size - 1) == '\r' ? 1 : 0));
            m_pos = m_size;
            return true;
        }
        qsizetype after = stop - data + 1;
        if (*stop == '\r' && after < m_size && data[after] == '\n')
            ++after;
        *line = QByteArrayView(start, stop - start);
        m_pos = after;
        return true;
    }
}

} // namespace

QByteArray executableName(QByteArrayView listingLine)
{
    const qsizetype slash = listingLine.lastIndexOf('/');
    return listingLine.sliced(slash + 1).toByteArray().toUpper();
}

QByteArray productName(QByteArrayView commandLine, QByteArrayView suffix)
{
    const qsizetype blank = commandLine.indexOf(' ');
    QByteArray name = (blank < 0 ? commandLine : commandLine.first(blank)).toByteArray().toUpper();
    const QByteArray upperSuffix = suffix.toByteArray().toUpper();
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

bool SupportList::parse(const QByteArray& bytes, QString* error, QByteArrayView suffix)
{
    m_products.clear();
    m_index.clear();
    m_lengths.clear();
    const QList<QByteArray> lines = platform::splitLines(bytes);
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        const Product product{lines.at(i), lines.at(i + 1), int(i + 1)};
        const QByteArray name = productName(product.commandLine, suffix);
        m_index[name.toStdString()].push_back(int(m_products.size()));
        if (size_t(name.size()) >= m_lengths.size())
            m_lengths.resize(size_t(name.size()) + 1);
        m_lengths[size_t(name.size())] = true;
        m_products.append(product);
    }
    if (lines.size() % 2 != 0) {
        *error = QStringLiteral("input past end of file: the name line %1 has no command line")
                     .arg(lines.size());
        return false;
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
    QString why;
    if (!QFileInfo::exists(SupportFile)) {
        *error = failed(SupportFile, openFailure(SupportFile, ENOENT));
        return false;
    }
    if (!platform::readDataFile(SupportFile, &supportBytes, &why)) {
        *error = failed(SupportFile, why);
        return false;
    }
    // A list that ends after a name line fails where a reader going through
    // it pair by pair would: once the pairs before that line have been put
    // for the first listing line.
    SupportList support;
    QString broken;
    if (!support.parse(supportBytes, &broken))
        broken = failed(SupportFile, broken);

    ListingReader reader(listing.get());
    QByteArrayView line;
    qint64 lineCount = 0;
    while (reader.next(&line)) {
        if ((++lineCount & 0xFFF) == 0)
            yield();
        const auto* slash =
            static_cast<const char*>(::memrchr(line.data(), '/', size_t(line.size())));
        const QByteArrayView last = slash ? line.sliced(slash - line.data() + 1) : line;
        const std::vector<int>* matches = nullptr;
        if (!last.isEmpty() && support.hasNameOfLength(last.size())) {
            const QByteArray name = last.toByteArray().toUpper();
            matches = support.find(std::string_view(name.constData(), size_t(name.size())));
        }
        // The readers replace every "[path]" in a registered line, one in
        // the listed path too: such a path would name another program.
        if (matches && line.contains(QByteArrayView(formats::PathMarker)))
            matches = nullptr;
        const QByteArray path = matches ? line.toByteArray() : QByteArray();
        for (const int index : matches ? *matches : std::vector<int>()) {
            const Product& product = support.product(index);
            if (product.nameLine.isEmpty()) {
                *error = failed(SupportFile,
                                QStringLiteral("invalid argument: the name line %1 is empty")
                                    .arg(product.lineNumber));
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
                        formats::registeredLine(path, argumentText(product.commandLine)), error) ||
                !append(StatusFile, QByteArray(formats::EnabledState), error) ||
                !append(ProductsFile, offer.displayName, error))
                return false;
        }
        if (!broken.isEmpty()) {
            *error = broken;
            return false;
        }
    }
    if (reader.error() != 0) {
        *error = failed(ListingFile, qt_error_string(reader.error()));
        return false;
    }
    return true;
}

} // namespace tweak
