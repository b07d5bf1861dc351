#pragma once

#include "formats/exchange.h"
#include "platform/process.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tweak {

inline const QString ListingFile = QLatin1String(formats::ListingFile);
inline const QString SupportFile = QLatin1String(formats::SupportFile);
inline const QString CommandLineFile = QLatin1String(formats::CommandLineFile);
inline const QString StatusFile = QLatin1String(formats::StatusFile);
inline const QString ProductsFile = QLatin1String(formats::ProductsFile);
inline const QString QuestionTitle = QStringLiteral("Ovrel Sentry Plugin");

/// The compared name of a listing line: the text after its last "/" (the
/// whole line when it holds none), ASCII letters upper-cased.
QByteArray executableName(QByteArrayView listingLine);

/// The compared name of a support-list command line: the text before its
/// first blank (the whole line when it holds none), ASCII letters upper-cased,
/// with the executable suffix appended when the name does not already hold it
/// anywhere.
QByteArray productName(QByteArrayView commandLine,
                       QByteArrayView suffix = QByteArrayView(platform::ExecutableSuffix));

/// True when a listing line names the executable of a command line. An empty
/// executable name (an empty line, a path ending in "/") matches nothing.
bool namesMatch(QByteArrayView listingLine, QByteArrayView commandLine,
                QByteArrayView suffix = QByteArrayView(platform::ExecutableSuffix));

/// The text after the first blank of a command line, unchanged; empty when
/// the line holds no blank.
QByteArray argumentText(const QByteArray& commandLine);

/// The display name of a name line: the line without its marker character
/// (one character, however many bytes it takes).
QByteArray displayName(const QByteArray& nameLine);

/// "Would you like to enable <name> as a plugin?"
QString questionText(const QByteArray& displayName);

/// One pair of the support list.
struct Product
{
    QByteArray nameLine;
    QByteArray commandLine;
    /// The number of the name line in the file, from 1.
    int lineNumber = 0;
};

/// The support list, indexed once by product name so that a listing of any
/// length is matched without reading the list again.
class SupportList
{
public:
    /// Reads the pairs; false with the reason when the list ends after a
    /// name line, the complete pairs before it read all the same.
    bool parse(const QByteArray& bytes, QString* error,
               QByteArrayView suffix = QByteArrayView(platform::ExecutableSuffix));

    /// The indexes of the products whose name is executableName (already
    /// upper-cased), in support-list order; null when there are none.
    const std::vector<int>* find(std::string_view executableName) const;

    /// Whether any product name has this length: lets a caller skip a listing
    /// line before upper-casing its name.
    bool hasNameOfLength(qsizetype length) const
    {
        return std::find(m_lengths.begin(), m_lengths.end(), length) != m_lengths.end();
    }

    /// Whether a listing line can end with a product name, any case, after
    /// a "/" or at its start: a quick filter over the line's last three
    /// bytes that lets through every line that can match and hardly any
    /// other, so most lines of a listing cost no more than this. An empty
    /// line never matches.
    bool mayEndWithName(const char* line, qsizetype size) const
    {
        if (size == 0)
            return false;
        // What comes before the start of the line counts as "/".
        const unsigned key = tailKey(size > 2 ? line[size - 3] : '/',
                                     size > 1 ? line[size - 2] : '/', line[size - 1]);
        if (((m_tails[key / 64] >> (key % 64)) & 1) == 0)
            return false;
        for (const qsizetype length : m_lengths) {
            if (length == size || (length < size && line[size - length - 1] == '/'))
                return true;
        }
        return false;
    }

    const Product& product(int index) const { return m_products.at(index); }
    qsizetype size() const { return m_products.size(); }

private:
    struct NameHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    // The last three bytes of a line, hashed to a bit of m_tails. The bit
    // that tells ASCII upper from lower case is cleared first: the same key
    // for every case of a name.
    static unsigned tailKey(char third, char second, char last)
    {
        const unsigned bytes = (unsigned(uchar(third)) & 0xDFu) << 16 |
                               (unsigned(uchar(second)) & 0xDFu) << 8 |
                               (unsigned(uchar(last)) & 0xDFu);
        return (bytes * 0x9E3779B1u) >> 16;
    }

    QList<Product> m_products;
    std::unordered_map<std::string, std::vector<int>, NameHash, std::equal_to<>> m_index;
    /// The lengths of the names, each once, none empty.
    std::vector<qsizetype> m_lengths;
    /// One bit for the tailKey() of every line end a name can make.
    std::array<std::uint64_t, 65536 / 64> m_tails{};
};

/// A product found on the drive, put to the user.
struct Offer
{
    QByteArray path;
    const Product* product = nullptr;
    QByteArray displayName;
    QString question;
};

/// Gives true when the user accepts the offer.
using Answer = std::function<bool(const Offer&)>;

/// The detection, in the working directory: makes sure the three plug-in
/// files exist, reads the listing c_drive.map and the support list
/// AVSupport.dat, puts every match to `answer` in listing order (and for one
/// listing line in support-list order), and for each accepted one appends the
/// registered line to plugins/commandline.dat, "//enabled" to
/// plugins/status.dat and the display name to plugins/products.dat. `yield`
/// runs now and then during a long listing. False with "<file>: <failure>"
/// when a file cannot be read or written or the support list is broken;
/// what was accepted before stays registered.
bool detectPlugins(const Answer& answer, QString* error,
                   const std::function<void()>& yield = platform::yield);

} // namespace tweak
