#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>

/// The cipher object of the encryption utility: Blowfish with the published
/// round structure and key schedule, its S-boxes dealt from the pi constants
/// round-robin (word k to box k mod 4, entry k div 4). Files written by the
/// utility depend on that arrangement. Around the block cipher sit the byte,
/// string and file operations that produce and read the cipher body: a frame
/// of two random numbers, the data length and the data, padded to whole
/// blocks and encrypted in CBC mode with a zero initial vector.
class clsBlowfish : public QObject
{
    Q_OBJECT

public:
    struct State
    {
        std::array<std::uint32_t, 18> P;
        std::array<std::array<std::uint32_t, 256>, 4> S;
        bool operator==(const State&) const = default;
    };

    /// Text of the failure of a decryption whose length field does not fit
    /// the body, the usual sign of a wrong key or a damaged body.
    static const QString SizeDescriptorError;

    explicit clsBlowfish(QObject* parent = nullptr);

    /// The write-only `Key` property: schedules New_Value unless it equals the
    /// key scheduled last. An empty key returns to the initial tables.
    void Key(const QString& New_Value);

    void EncryptBlock(std::uint32_t& L, std::uint32_t& R) const;
    void DecryptBlock(std::uint32_t& L, std::uint32_t& R) const;
    std::uint32_t F(std::uint32_t x) const;
    static std::uint32_t GetWord(const unsigned char* b, qsizetype o);
    static void PutWord(unsigned char* b, qsizetype o, std::uint32_t word);

    /// Replaces the n bytes of byteArray with the encrypted body of n + 12
    /// bytes rounded up to whole blocks. Keys first when Key is not empty.
    void EncryptByte(QByteArray& byteArray, const QString& Key);
    /// Replaces an encrypted body with its data bytes. On failure gives false,
    /// sets *error and leaves byteArray without usable data.
    bool DecryptByte(QByteArray& byteArray, const QString& Key, QString* error = nullptr);

    /// The body of Text's single-byte form, as one character per byte or as
    /// upper-case hexadecimal text.
    QString EncryptString(const QString& Text, const QString& Key, bool OutputInHex);
    /// The inverse of EncryptString; no value when the text does not decrypt.
    std::optional<QString> DecryptString(const QString& Text, const QString& Key, bool IsTextInHex,
                                         QString* error = nullptr);

    /// Writes the body of InFile's content as OutFile. The output goes to a
    /// temporary file beside OutFile that replaces it only when complete, so
    /// a failure leaves an existing OutFile as it was; an OutFile that is a
    /// symbolic link, a folder or not a regular file is refused and never
    /// written through (lockbox::OutputFile). Memory use is flat.
    bool EncryptFile(const QString& InFile, const QString& OutFile, bool Overwrite,
                     const QString& Key, QString* error = nullptr);
    /// Writes the data of the body file InFile as OutFile, with the same
    /// existence rules and the same care for an existing OutFile.
    bool DecryptFile(const QString& InFile, const QString& OutFile, bool Overwrite,
                     const QString& Key, QString* error = nullptr);

    /// EncryptFile with the bytes of header written in front of the body in
    /// the same output file, so that the encrypted file appears whole or not
    /// at all.
    bool encryptFileWithHeader(const QString& InFile, const QString& OutFile, bool Overwrite,
                               const QString& Key, const QByteArray& header, QString* error);
    /// DecryptFile of the body that starts at bodyOffset in InFile.
    bool decryptFileBody(const QString& InFile, qint64 bodyOffset, const QString& OutFile,
                         bool Overwrite, const QString& Key, QString* error);

    /// True when the length of the file at path can be read.
    static bool FileExist(const QString& path);
    /// Two upper-case hexadecimal digits for the single-byte code of each character.
    static QString EncodeHex(const QString& text);
    /// Pairs of hexadecimal digits back to characters; an odd last digit is
    /// read alone. *ok is cleared when the text holds anything but digits.
    static QString DecodeHex(const QString& text, bool* ok = nullptr);

    /// The body length for n data bytes: n + 12 rounded up to whole blocks.
    static qint64 bodyLength(qint64 n);

    const State& state() const { return m_state; }

Q_SIGNALS:
    /// Percent done of the running byte or file operation, 0 to 100.
    void Progress(int Percent);

private:
    class ProgressReport;
    void keyIfGiven(const QString& key);
    void encryptRange(unsigned char* data, qsizetype length, qint64 frameOffset, std::uint32_t& Lp,
                      std::uint32_t& Rp, ProgressReport& report) const;
    void decryptRange(unsigned char* data, qsizetype length, qint64 frameOffset, std::uint32_t& Lp,
                      std::uint32_t& Rp, ProgressReport& report) const;

    State m_state;
    QString m_currentKey;
};
