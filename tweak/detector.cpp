#include "tweak/detector.h"

#include "formats/exchange.h"
#include "platform/safefile.h"
#include "platform/textfile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Memory for the listing's pieces. Its pages are made present when it is
// mapped, in one call, where the first read into it would take one page
// fault per page, which costs more than the search through the bytes.
class PieceBuffer
{
public:
    PieceBuffer() = default;
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    ~PieceBuffer() { release(); }

    char* data() const { return m_data; }
    qsizetype size() const { return m_size; }

    /// Makes room for `size` bytes, keeping the first `keep`; the bytes
    /// after them are zero. False when the memory cannot be had, with errno.
    bool grow(qsizetype size, qsizetype keep)
    {
        void* data = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (data == MAP_FAILED)
            return false;
        if (keep > 0)
            std::memcpy(data, m_data, size_t(keep));
        release();
        m_data = static_cast<char*>(data);
        m_size = size;
        return true;
    }

private:
    void release()
    {
        if (m_data)
            ::munmap(m_data, size_t(m_size));
    }

    char* m_data = nullptr;
    qsizetype m_size = 0;
};

// The listing's lines, read a piece at a time and given as views into the
// piece, so a line costs no copy of its own: a line ends at CR LF, LF or a CR
// alone, and a last line without an end is a line too. The line ends of a
// piece are found 64 bytes at a time, and a caller's filter sees each line
// by its first byte and size before anything else is done with it: a
// listing of hundreds of thousands of paths costs little more than reading
// it.
class ListingReader
{
public:
    /// `yield` runs once per piece read.
    ListingReader(int fd, const std::function<void()>& yield) : m_fd(fd), m_yield(yield) {}

    /// Goes through the listing and gives `visit` each piece of it between
    /// line ends for which `mayMatch(begin, size)` is true, valid during the
    /// call only. Every CR and every LF ends a piece: the pieces are the
    /// lines in file order, with an empty piece between the CR and the LF
    /// of each CR LF, and the first piece is the first line. Stops when
    /// `visit` returns false, at the end of the file and on a read error,
    /// which error() then gives. Returns whether the listing holds any line.
    template <typename Filter, typename Visit> bool forEach(Filter mayMatch, Visit visit);

    int error() const { return m_error; }

private:
    bool fill(qsizetype* lineStart, qsizetype* scanned);

    // Small enough to stay in the processor's cache between the read that
    // fills it and the search through it.
    static constexpr qsizetype Piece = 128 * 1024;
    // The search reads whole blocks, also past the last byte read.
    static constexpr qsizetype Block = 64;

    int m_fd;
    const std::function<void()>& m_yield;
    PieceBuffer m_buffer;
    qsizetype m_size = 0;  // the bytes read into m_buffer
    qint64 m_read = 0;     // the bytes read from the listing
    bool m_filled = false; // whether the last read filled all the room there was
    int m_error = 0;
};

// The line ends, CRs and LFs, among the 64 bytes at `p`: one bit per byte.
inline std::uint64_t lineEnds(const char* p)
{
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const int found =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        bits |= std::uint64_t(unsigned(found)) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i)
        bits |= std::uint64_t(p[i] == '\r' || p[i] == '\n') << i;
#endif
    return bits;
}

// Keeps the line not ended yet, moved to the front, and reads the next piece
// after it. The positions move along with the bytes. The buffer grows only
// while one line fills most of it, and the first one is no larger than a
// short listing needs.
bool ListingReader::fill(qsizetype* lineStart, qsizetype* scanned)
{
    const qsizetype keep = *lineStart;
    if (keep > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + keep, size_t(m_size - keep));
        m_size -= keep;
        *scanned -= keep;
        *lineStart = 0;
    }
    qsizetype room = m_buffer.size() - Block - m_size;
    if (m_buffer.size() == 0 || (room < Piece / 2 && m_filled)) {
        qsizetype size = std::max(2 * m_buffer.size(), m_size + Piece + Block);
        struct stat st;
        if (m_buffer.size() == 0 && ::fstat(m_fd, &st) == 0 && st.st_size < Piece)
            size = qsizetype(st.st_size) + 1 + Block; // one byte more sees the end
        if (!m_buffer.grow(size, m_size)) {
            m_error = errno;
            return false;
        }
        room = m_buffer.size() - Block - m_size;
    }
    ssize_t got;
    do {
        got = ::read(m_fd, m_buffer.data() + m_size, size_t(room));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        m_error = errno;
        return false;
    }
    m_size += got;
    m_read += got;
    m_filled = got == room;
    if (m_yield)
        m_yield();
    return got > 0;
}

template <typename Filter, typename Visit> bool ListingReader::forEach(Filter mayMatch, Visit visit)
{
    qsizetype lineStart = 0; // just after the last line end
    qsizetype scanned = 0;   // the bytes before it have been searched for line ends
    for (;;) {
        const char* data = m_buffer.data();
        while (scanned < m_size) {
            std::uint64_t ends = lineEnds(data + scanned);
            const qsizetype count = m_size - scanned;
            if (count < Block)
                ends &= (std::uint64_t(1) << count) - 1;
            for (; ends != 0; ends &= ends - 1) {
                const qsizetype end = scanned + std::countr_zero(ends);
                const char* begin = data + lineStart;
                const qsizetype size = end - lineStart;
                lineStart = end + 1;
                if (mayMatch(begin, size) && !visit(QByteArrayView(begin, size)))
                    return true;
            }
            scanned += std::min(count, Block);
        }
        if (!fill(&lineStart, &scanned))
            break;
    }
    if (m_error == 0 && lineStart < m_size) {
        const char* begin = m_buffer.data() + lineStart;
        if (mayMatch(begin, m_size - lineStart))
            visit(QByteArrayView(begin, m_size - lineStart));
    }
    return m_read > 0;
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
    m_tails.fill(0);
    const QList<QByteArray> lines = platform::splitLines(bytes);
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        const Product product{lines.at(i), lines.at(i + 1), int(i + 1)};
        const QByteArray name = productName(product.commandLine, suffix);
        m_index[name.toStdString()].push_back(int(m_products.size()));
        if (!name.isEmpty()) {
            if (!hasNameOfLength(name.size()))
                m_lengths.push_back(name.size());
            // A name ends a line after "/" (or at its start, which counts as
            // "/"); a name of one byte after any byte and "/".
            const auto mark = [this](char third, char second, char last) {
                const unsigned key = tailKey(third, second, last);
                m_tails[key / 64] |= std::uint64_t(1) << (key % 64);
            };
            const qsizetype size = name.size();
            if (size >= 3)
                mark(name.at(size - 3), name.at(size - 2), name.at(size - 1));
            else if (size == 2)
                mark('/', name.at(0), name.at(1));
            else {
                for (int before = 0; before < 256; ++before)
                    mark(char(before), '/', name.at(0));
            }
        }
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

    // Puts the products a listing line names to the user and registers the
    // accepted ones; false when that fails, with the error set.
    std::string name;
    const auto offerLine = [&](QByteArrayView line) {
        const auto* slash =
            static_cast<const char*>(::memrchr(line.data(), '/', size_t(line.size())));
        const QByteArrayView last = slash ? line.sliced(slash - line.data() + 1) : line;
        if (last.isEmpty() || !support.hasNameOfLength(last.size()))
            return true;
        name.assign(last.data(), size_t(last.size()));
        for (char& c : name) {
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        }
        const std::vector<int>* matches = support.find(name);
        // The readers replace every "[path]" in a registered line, one in
        // the listed path too: such a path would name another program.
        if (!matches || line.contains(QByteArrayView(formats::PathMarker)))
            return true;
        const QByteArray path = line.toByteArray();
        for (const int index : *matches) {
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
        return true;
    };

    ListingReader reader(listing.get(), yield);
    bool offered = true;
    if (!broken.isEmpty()) {
        // Only the first line is reached, empty or not.
        const bool any = reader.forEach([](const char*, qsizetype) { return true; },
                                        [&](QByteArrayView line) {
                                            offered = offerLine(line);
                                            return false;
                                        });
        if (!offered)
            return false;
        if (any && reader.error() == 0) {
            *error = broken;
            return false;
        }
    } else {
        reader.forEach([&support](const char* begin,
                                  qsizetype size) { return support.mayEndWithName(begin, size); },
                       [&](QByteArrayView line) { return offered = offerLine(line); });
        if (!offered)
            return false;
    }
    if (reader.error() != 0) {
        *error = failed(ListingFile, qt_error_string(reader.error()));
        return false;
    }
    return true;
}

} // namespace tweak
