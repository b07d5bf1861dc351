#pragma once

#include "formats/exchange.h"
#include "platform/process.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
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
        return length < qsizetype(m_lengths.size()) && m_lengths[size_t(length)];
    }

    const Product& product(int index) const { return m_products.at(index); }
    qsizetype size() const { return m_products.size(); }

private:
    struct NameHash
    {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    QList<Product> m_products;
    std::unordered_map<std::string, std::vector<int>, NameHash, std::equal_to<>> m_index;
    std::vector<bool> m_lengths;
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
