/*
 * Encrypts and decrypts bytes, strings and files with Blowfish in CBC mode, each as a body framed
 * by a 12-byte head and zero padding. Key turns a passphrase into the P and S tables by starting
 * from the shared initial tables. Every operation then funnels its buffer through encryptRange or
 * decryptRange, which carry the CBC chain in Lp and Rp across calls and feed block offsets to a
 * ProgressReport. The file routines stream the body in chunks through lockbox::OutputFile, commit
 * it, and only then emit the final 100 percent.
 */
#include "lockbox/clsblowfish.h"

#include "lockbox/outputfile.h"
#include "lockbox/piwords.h"
#include "platform/codepage.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

// Given by both DecryptByte and decryptFileBody when the decrypted length field fails
// sizeDescriptorFits.
const QString clsBlowfish::SizeDescriptorError =
    QStringLiteral("Incorrect size descriptor in Blowfish decryption");

namespace {

using State = clsBlowfish::State;

// Size of the pieces a file is read, transformed and written in; a whole
// number of blocks so that only the last piece needs padding.
constexpr qsizetype ChunkSize = qsizetype(1) << 20;
// Bytes 0 to 7 of the frame hold two random numbers and bytes 8 to 11 the data length, so the data
// starts at byte 12.
constexpr int FrameHead = 12;

// Built once on first use as a function-local static; each object copies it at construction and
// again on every new key.
const State& initialState()
{
    static const State s = [] {
        State init{};
        for (int i = 0; i < 18; ++i)
            init.P[i] = lockbox::PiWords[i];
        // Dealt round-robin: four consecutive words fill one entry of each box.
        for (int k = 0; k < 1024; ++k)
            init.S[k % 4][k / 4] = lockbox::PiWords[18 + k];
        return init;
    }();
    return s;
}

// The byte at bits 24 to 31 indexes box 0 and the lowest byte indexes box 3; sums wrap modulo
// 2^32.
inline std::uint32_t roundF(const State& s, std::uint32_t x)
{
    return ((s.S[0][x >> 24] + s.S[1][(x >> 16) & 0xFF]) ^ s.S[2][(x >> 8) & 0xFF]) +
           s.S[3][x & 0xFF];
}

// Two rounds per pass, sixteen in all; the result leaves swapped and whitened with P[16] and
// P[17].
inline void encryptHalves(const State& s, std::uint32_t& L, std::uint32_t& R)
{
    std::uint32_t l = L;
    std::uint32_t r = R;
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        l ^= s.P[i];
        r ^= roundF(s, l) ^ s.P[i + 1];
        l ^= roundF(s, r);
    }
    L = r ^ s.P[17];
    R = l ^ s.P[16];
}

// Undoes the final whitening first, then runs the rounds with the P entries in reverse order.
inline void decryptHalves(const State& s, std::uint32_t& L, std::uint32_t& R)
{
    std::uint32_t l = R ^ s.P[16];
    std::uint32_t r = L ^ s.P[17];
#pragma GCC unroll 8
    for (int i = 14; i >= 0; i -= 2) {
        l ^= roundF(s, r);
        r ^= s.P[i + 1] ^ roundF(s, l);
        l ^= s.P[i];
    }
    L = l;
    R = r;
}

// Cipher blocks are read as two big-endian words, byte 0 being the most significant.
inline std::uint32_t loadBig(const unsigned char* b)
{
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

inline void storeBig(unsigned char* b, std::uint32_t w)
{
    b[0] = static_cast<unsigned char>(w >> 24);
    b[1] = static_cast<unsigned char>(w >> 16);
    b[2] = static_cast<unsigned char>(w >> 8);
    b[3] = static_cast<unsigned char>(w);
}

// The frame head numbers are stored little-endian, unlike the big-endian block words.
void storeLittle(unsigned char* b, std::int32_t value)
{
    const auto w = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<unsigned char>(w >> (8 * i));
}

std::int32_t loadLittle(const unsigned char* b)
{
    std::uint32_t w = 0;
    for (int i = 3; i >= 0; --i)
        w = (w << 8) | b[i];
    return static_cast<std::int32_t>(w);
}

unsigned char* bytes(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}

// The two numbers that make every body's first block differ.
void writeFrameHead(unsigned char* frame, qint64 n)
{
    storeLittle(frame + 8, static_cast<std::int32_t>(n));
    QRandomGenerator* rng = QRandomGenerator::system();
    // bounded keeps each random number below 2^31, so its sign bit is always clear.
    storeLittle(frame, static_cast<std::int32_t>(rng->bounded(0x80000000u)));
    storeLittle(frame + 4, static_cast<std::int32_t>(rng->bounded(0x80000000u)));
}

// N is n + 12 rounded up to a block, so the spare space is 12 plus 0 to 7 padding bytes; for n =
// 5, N = 24 and spare = 19. A negative or oversized length falls outside the range.
bool sizeDescriptorFits(qint64 N, std::int32_t n)
{
    const qint64 spare = N - n;
    return spare >= 12 && spare <= 19;
}

QString blockCountError(qint64 N)
{
    return QStringLiteral("The encrypted data of %1 bytes is not a whole number of 8-byte blocks "
                          "of at least 16 bytes")
        .arg(N);
}

// A null error means the caller wants only the boolean result.
void setError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

// Reads exactly length bytes unless the file ends or fails first.
qint64 readFully(QFile& file, char* data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const qint64 got = file.read(data + done, length - done);
        // read gives 0 at the end of the file and -1 on failure; either way the shortfall shows in
        // the count returned.
        if (got <= 0)
            break;
        done += got;
    }
    return done;
}

} // namespace

// Follows the reports of one operation: after the block at frame offset o,
// a report is due when o has reached the due offset. Both computations are
// done in double precision, rounding halves to even, so that the sequence of
// percentages is fixed for every length.
class clsBlowfish::ProgressReport
{
public:
    // m_due starts at 0, so the first block always reports 0 percent.
    ProgressReport(clsBlowfish* owner, qint64 N) : m_owner(owner), m_length(N) {}

    qint64 due() const { return m_due; }

    // For N = 1000 the block at 0 emits 0 and sets due to 11; the block at 16 emits 1 (1.6
    // truncated) and sets due to 21; the block at 24 emits 2 and sets due to 31.
    void afterBlock(qint64 o)
    {
        if (o < m_due)
            return;
        const int percent = static_cast<int>((double(o) / double(m_length)) * 100.0);
        m_due =
            static_cast<qint64>(std::nearbyint(double(m_length) * ((percent + 1) / 100.0) + 1.0));
        m_last = percent;
        Q_EMIT m_owner->Progress(percent);
    }

    // Offsets passed to afterBlock are block starts below N, so the percentage reaches at most 99
    // there; the 100 comes only from here.
    void finish()
    {
        if (m_last != 100) {
            m_last = 100;
            Q_EMIT m_owner->Progress(100);
        }
    }

private:
    clsBlowfish* m_owner;
    qint64 m_length;
    qint64 m_due = 0;
    int m_last = -1;
};

// m_currentKey starts empty, so a later Key with an empty text returns at once and keeps these
// initial tables.
clsBlowfish::clsBlowfish(QObject* parent) : QObject(parent), m_state(initialState()) {}

void clsBlowfish::Key(const QString& New_Value)
{
    // Rescheduling an equal key would give the same tables, so it is skipped.
    if (New_Value == m_currentKey)
        return;
    m_currentKey = New_Value;
    m_state = initialState();
    const QByteArray key = platform::toSingleByte(New_Value);
    const qsizetype n = key.size();
    if (n == 0)
        return;

    // Key bytes are taken cyclically, four per word, most significant first; a two-byte key "ab"
    // gives every word the bytes a, b, a, b.
    qsizetype j = 0;
    for (int i = 0; i < 18; ++i) {
        std::uint32_t w = 0;
        for (int b = 0; b < 4; ++b) {
            w = (w << 8) | static_cast<unsigned char>(key.at(j));
            if (++j == n)
                j = 0;
        }
        m_state.P[i] ^= w;
    }

    // A zero block is encrypted repeatedly and each result replaces the next pair of entries.
    // Later encryptions already use the replaced entries, so the order matters. This takes 9 pairs
    // for P and 512 for the boxes.
    std::uint32_t L = 0;
    std::uint32_t R = 0;
    for (int i = 0; i < 18; i += 2) {
        encryptHalves(m_state, L, R);
        m_state.P[i] = L;
        m_state.P[i + 1] = R;
    }
    for (auto& box : m_state.S) {
        for (int e = 0; e < 256; e += 2) {
            encryptHalves(m_state, L, R);
            box[e] = L;
            box[e + 1] = R;
        }
    }
}

void clsBlowfish::EncryptBlock(std::uint32_t& L, std::uint32_t& R) const
{
    encryptHalves(m_state, L, R);
}

void clsBlowfish::DecryptBlock(std::uint32_t& L, std::uint32_t& R) const
{
    decryptHalves(m_state, L, R);
}

std::uint32_t clsBlowfish::F(std::uint32_t x) const
{
    return roundF(m_state, x);
}

std::uint32_t clsBlowfish::GetWord(const unsigned char* b, qsizetype o)
{
    return loadBig(b + o);
}

void clsBlowfish::PutWord(unsigned char* b, qsizetype o, std::uint32_t word)
{
    storeBig(b + o, word);
}

// For n = 5, (5 + 12 + 7) / 8 * 8 gives 24.
qint64 clsBlowfish::bodyLength(qint64 n)
{
    return (n + FrameHead + 7) / 8 * 8;
}

// An empty key keeps whatever key was scheduled last, whereas Key with an empty text returns to
// the initial tables.
void clsBlowfish::keyIfGiven(const QString& key)
{
    if (!key.isEmpty())
        Key(key);
}

// CBC over whole blocks. The blocks before the next due report run in a
// tight loop; only the block that reaches it goes through the report.
void clsBlowfish::encryptRange(unsigned char* data, qsizetype length, qint64 frameOffset,
                               std::uint32_t& Lp, std::uint32_t& Rp, ProgressReport& report) const
{
    const State& s = m_state;
    std::uint32_t l = Lp;
    std::uint32_t r = Rp;
    qsizetype at = 0;
    while (at < length) {
        // The number of bytes left before the frame offset reaches the report's due offset; 0 when
        // it is already reached.
        const qint64 quiet = std::max<qint64>(0, report.due() - (frameOffset + at));
        // Rounded up to whole blocks and capped at length, which must itself be a multiple of 8.
        const qsizetype stop = std::min<qsizetype>(length, at + (quiet + 7) / 8 * 8);
        for (; at < stop; at += 8) {
            // CBC: the plaintext is XORed into the previous ciphertext, which l and r still hold,
            // before encrypting.
            l ^= loadBig(data + at);
            r ^= loadBig(data + at + 4);
            encryptHalves(s, l, r);
            storeBig(data + at, l);
            storeBig(data + at + 4, r);
        }
        if (at < length) {
            l ^= loadBig(data + at);
            r ^= loadBig(data + at + 4);
            encryptHalves(s, l, r);
            storeBig(data + at, l);
            storeBig(data + at + 4, r);
            // This block is the first whose start reaches the due offset; with due 11 and a range
            // at offset 0, blocks 0 and 8 run quietly and block 16 reports.
            report.afterBlock(frameOffset + at);
            at += 8;
        }
    }
    // The chain goes back to the caller so that the next chunk continues it.
    Lp = l;
    Rp = r;
}

void clsBlowfish::decryptRange(unsigned char* data, qsizetype length, qint64 frameOffset,
                               std::uint32_t& Lp, std::uint32_t& Rp, ProgressReport& report) const
{
    const State& s = m_state;
    std::uint32_t lp = Lp;
    std::uint32_t rp = Rp;
    // The ciphertext is kept before the block is overwritten in place, because it becomes the
    // chain value for the next block.
    auto one = [&](qsizetype at) {
        const std::uint32_t lc = loadBig(data + at);
        const std::uint32_t rc = loadBig(data + at + 4);
        std::uint32_t l = lc;
        std::uint32_t r = rc;
        decryptHalves(s, l, r);
        storeBig(data + at, l ^ lp);
        storeBig(data + at + 4, r ^ rp);
        lp = lc;
        rp = rc;
    };
    qsizetype at = 0;
    while (at < length) {
        const qint64 quiet = std::max<qint64>(0, report.due() - (frameOffset + at));
        const qsizetype stop = std::min<qsizetype>(length, at + (quiet + 7) / 8 * 8);
        for (; at < stop; at += 8)
            one(at);
        if (at < length) {
            one(at);
            report.afterBlock(frameOffset + at);
            at += 8;
        }
    }
    Lp = lp;
    Rp = rp;
}

void clsBlowfish::EncryptByte(QByteArray& byteArray, const QString& Key)
{
    keyIfGiven(Key);
    const qsizetype n = byteArray.size();
    const qsizetype N = bodyLength(n);
    byteArray.resize(N);
    unsigned char* b = bytes(byteArray);
    // The ranges overlap, so memmove is required; the data moves up to make room for the head.
    std::memmove(b + FrameHead, b, static_cast<size_t>(n));
    // Zero padding fills the body up to N.
    std::memset(b + FrameHead + n, 0, static_cast<size_t>(N - FrameHead - n));
    writeFrameHead(b, n);

    ProgressReport report(this, N);
    std::uint32_t Lp = 0;
    std::uint32_t Rp = 0;
    encryptRange(b, N, 0, Lp, Rp, report);
    report.finish();
}

bool clsBlowfish::DecryptByte(QByteArray& byteArray, const QString& Key, QString* error)
{
    keyIfGiven(Key);
    const qsizetype N = byteArray.size();
    // A body is at least two blocks long, because the 12-byte head already spans part of the
    // second block.
    if (N < 16 || N % 8 != 0) {
        setError(error, blockCountError(N));
        return false;
    }
    unsigned char* b = bytes(byteArray);
    ProgressReport report(this, N);
    std::uint32_t Lp = 0;
    std::uint32_t Rp = 0;
    decryptRange(b, N, 0, Lp, Rp, report);

    // The length field is readable only after decryption; a wrong key usually yields a value that
    // sizeDescriptorFits rejects.
    const std::int32_t n = loadLittle(b + 8);
    if (!sizeDescriptorFits(N, n)) {
        setError(error, SizeDescriptorError);
        return false;
    }
    // Moves the data down over the head, then truncate drops the padding.
    std::memmove(b, b + FrameHead, static_cast<size_t>(n));
    byteArray.truncate(n);
    report.finish();
    return true;
}

QString clsBlowfish::EncryptString(const QString& Text, const QString& Key, bool OutputInHex)
{
    // Each character becomes one byte of the single-byte code page, and each encrypted byte
    // becomes one character again.
    QByteArray data = platform::toSingleByte(Text);
    EncryptByte(data, Key);
    const QString text = platform::fromSingleByte(data);
    return OutputInHex ? EncodeHex(text) : text;
}

std::optional<QString> clsBlowfish::DecryptString(const QString& Text, const QString& Key,
                                                  bool IsTextInHex, QString* error)
{
    QString text = Text;
    if (IsTextInHex) {
        bool ok = true;
        text = DecodeHex(Text, &ok);
        if (!ok) {
            setError(error, QStringLiteral("The text is not hexadecimal"));
            return std::nullopt;
        }
    }
    bool ok = true;
    // ok is cleared when a character has no single-byte form, which no EncryptString output
    // contains.
    QByteArray data = platform::toSingleByte(text, &ok);
    if (!ok) {
        setError(error, QStringLiteral("The text holds characters that no encryption produces"));
        return std::nullopt;
    }
    if (!DecryptByte(data, Key, error))
        return std::nullopt;
    return platform::fromSingleByte(data);
}

QString clsBlowfish::EncodeHex(const QString& text)
{
    const QByteArray raw = platform::toSingleByte(text);
    return QString::fromLatin1(raw.toHex().toUpper());
}

QString clsBlowfish::DecodeHex(const QString& text, bool* ok)
{
    QByteArray raw;
    raw.reserve(text.size() / 2 + 1);
    bool all = true;
    for (qsizetype i = 0; i < text.size(); i += 2) {
        bool pairOk = false;
        // mid gives one character for an odd final digit, which is then read alone.
        const uint value = text.mid(i, 2).toUInt(&pairOk, 16);
        // toUInt accepts a sign or blank that is no digit at all.
        for (qsizetype k = i; k < std::min(i + 2, text.size()); ++k)
            pairOk = pairOk && text.at(k).unicode() < 0x80 &&
                     std::isxdigit(static_cast<unsigned char>(text.at(k).unicode()));
        all = all && pairOk;
        // A bad pair still appends a 0 byte so the output length stays fixed; only the ok flag
        // reports the failure.
        raw.append(static_cast<char>(pairOk ? value : 0));
    }
    if (ok)
        *ok = all;
    return platform::fromSingleByte(raw);
}

bool clsBlowfish::FileExist(const QString& path)
{
    // QFileInfo is not asked about an empty path; it is simply refused.
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists();
}

bool clsBlowfish::EncryptFile(const QString& InFile, const QString& OutFile, bool Overwrite,
                              const QString& Key, QString* error)
{
    return encryptFileWithHeader(InFile, OutFile, Overwrite, Key, {}, error);
}

bool clsBlowfish::DecryptFile(const QString& InFile, const QString& OutFile, bool Overwrite,
                              const QString& Key, QString* error)
{
    return decryptFileBody(InFile, 0, OutFile, Overwrite, Key, error);
}

bool clsBlowfish::encryptFileWithHeader(const QString& InFile, const QString& OutFile,
                                        bool Overwrite, const QString& Key,
                                        const QByteArray& header, QString* error)
{
    // The output is opened before the input, so a refused destination is reported even when the
    // source cannot be read.
    if (!FileExist(InFile)) {
        setError(error, QStringLiteral("\"%1\" does not exist").arg(InFile));
        return false;
    }
    lockbox::OutputFile out;
    if (!out.open(OutFile, Overwrite, error))
        return false;
    QFile in(InFile);
    if (!in.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open \"%1\": %2").arg(InFile, in.errorString()));
        return false;
    }
    out.keepApartFrom(in.handle());
    const qint64 n = in.size();
    // Empty sources are refused here, although EncryptByte accepts empty data.
    if (n <= 0) {
        setError(error, QStringLiteral("\"%1\" is empty").arg(InFile));
        return false;
    }
    // The body is at most n + 19 bytes, so this keeps both the length field and the body length
    // within int32_t.
    if (n > std::numeric_limits<std::int32_t>::max() - 19) {
        setError(error, QStringLiteral("\"%1\" is too large for the file format").arg(InFile));
        return false;
    }

    // The key is scheduled only after every check has passed, and before the header is written.
    keyIfGiven(Key);
    if (!header.isEmpty() && !out.write(header.constData(), header.size(), error))
        return false;

    const qint64 N = bodyLength(n);
    ProgressReport report(this, N);
    // One buffer of at most 1 MiB is reused for every chunk, which keeps memory use flat.
    QByteArray chunk(static_cast<qsizetype>(std::min<qint64>(ChunkSize, N)), '\0');
    unsigned char* b = bytes(chunk);
    std::uint32_t Lp = 0;
    std::uint32_t Rp = 0;
    qint64 frameOffset = 0;
    qint64 dataLeft = n;
    while (frameOffset < N) {
        const qsizetype length =
            static_cast<qsizetype>(std::min<qint64>(ChunkSize, N - frameOffset));
        // Only the first chunk reserves the frame head; the data follows it there.
        const qsizetype head = frameOffset == 0 ? FrameHead : 0;
        const qsizetype want = static_cast<qsizetype>(std::min<qint64>(length - head, dataLeft));
        // A short read means the file failed or shrank after its size was taken.
        if (readFully(in, chunk.data() + head, want) != want) {
            setError(error, QStringLiteral("cannot read \"%1\": %2")
                                .arg(InFile, in.error() != QFileDevice::NoError
                                                 ? in.errorString()
                                                 : QStringLiteral("it became shorter")));
            return false;
        }
        dataLeft -= want;
        // Zero-fills the tail of the final chunk; for n = 5 the single 24-byte chunk gets 7 zero
        // bytes.
        std::memset(b + head + want, 0, static_cast<size_t>(length - head - want));
        // The head is written after the read, into the 12 bytes that the read left untouched.
        if (head)
            writeFrameHead(b, n);
        // The chain and the frame offsets carry over between chunks, so neither the body nor the
        // progress sequence depends on ChunkSize.
        encryptRange(b, length, frameOffset, Lp, Rp, report);
        if (!out.write(chunk.constData(), length, error))
            return false;
        frameOffset += length;
    }
    // Progress reaches 100 only after the output has been committed.
    if (!out.commit(error))
        return false;
    report.finish();
    return true;
}

bool clsBlowfish::decryptFileBody(const QString& InFile, qint64 bodyOffset, const QString& OutFile,
                                  bool Overwrite, const QString& Key, QString* error)
{
    if (!FileExist(InFile)) {
        setError(error, QStringLiteral("\"%1\" does not exist").arg(InFile));
        return false;
    }
    lockbox::OutputFile out;
    if (!out.open(OutFile, Overwrite, error))
        return false;
    QFile in(InFile);
    if (!in.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot open \"%1\": %2").arg(InFile, in.errorString()));
        return false;
    }
    out.keepApartFrom(in.handle());
    // The body runs from bodyOffset to the end of the file.
    const qint64 N = in.size() - bodyOffset;
    if (N <= 0) {
        setError(error, QStringLiteral("\"%1\" holds no encrypted data").arg(InFile));
        return false;
    }
    if (N < 16 || N % 8 != 0) {
        setError(error, blockCountError(N));
        return false;
    }
    // Skips the header that sits in front of the body.
    if (!in.seek(bodyOffset)) {
        setError(error, QStringLiteral("cannot read \"%1\": %2").arg(InFile, in.errorString()));
        return false;
    }

    keyIfGiven(Key);
    ProgressReport report(this, N);
    QByteArray chunk(static_cast<qsizetype>(std::min<qint64>(ChunkSize, N)), '\0');
    unsigned char* b = bytes(chunk);
    std::uint32_t Lp = 0;
    std::uint32_t Rp = 0;
    qint64 frameOffset = 0;
    qint64 dataEnd = 0;
    while (frameOffset < N) {
        const qsizetype length =
            static_cast<qsizetype>(std::min<qint64>(ChunkSize, N - frameOffset));
        if (readFully(in, chunk.data(), length) != length) {
            setError(error, QStringLiteral("cannot read \"%1\": %2")
                                .arg(InFile, in.error() != QFileDevice::NoError
                                                 ? in.errorString()
                                                 : QStringLiteral("it became shorter")));
            return false;
        }
        decryptRange(b, length, frameOffset, Lp, Rp, report);
        if (frameOffset == 0) {
            // The length field is known after the second block; a wrong key
            // is found here, before the first write creates an output file.
            const std::int32_t n = loadLittle(b + 8);
            if (!sizeDescriptorFits(N, n)) {
                setError(error, SizeDescriptorError);
                return false;
            }
            dataEnd = FrameHead + qint64(n);
        }
        // Only frame bytes from 12 up to dataEnd are data. With N = 24 and n = 5, dataEnd is 17,
        // so 5 bytes are written from chunk offset 12 and the padding is dropped.
        const qint64 from = std::max<qint64>(frameOffset, FrameHead);
        const qint64 to = std::min<qint64>(frameOffset + length, dataEnd);
        if (to > from) {
            const qint64 count = to - from;
            if (!out.write(chunk.constData() + (from - frameOffset), count, error))
                return false;
        }
        frameOffset += length;
    }
    if (!out.commit(error))
        return false;
    report.finish();
    return true;
}
