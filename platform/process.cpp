#include "platform/process.h"

#include "platform/io.h"
#include "platform/suitefolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

void yield()
{
    if (QCoreApplication::instance())
        QCoreApplication::processEvents();
}

bool hasDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(':').constFirst();
    if (platform == "offscreen" || platform == "minimal")
        return false;
    if (!platform.isEmpty() && platform != "xcb" && platform != "wayland")
        return true;
    return !qgetenv("DISPLAY").isEmpty() || !qgetenv("WAYLAND_DISPLAY").isEmpty();
}

QString bytesAsText(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        const uchar lead = data[i];
        if (lead < 0x80) {
            text += QChar(char16_t(lead));
            ++i;
            continue;
        }
        // The length and smallest code point of the sequence that `lead`
        // opens: a longer form than needed is no UTF-8.
        int length = 0;
        char32_t code = 0;
        char32_t smallest = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, smallest = 0x10000;
        }
        bool valid = length > 0 && i + length <= n;
        for (int k = 1; valid && k < length; ++k) {
            const uchar next = data[i + k];
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        valid = valid && code >= smallest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            text += QChar(char16_t(0xDC00 + lead));
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            text += QChar(QChar::highSurrogate(code));
            text += QChar(QChar::lowSurrogate(code));
        } else {
            text += QChar(char16_t(code));
        }
        i += length;
    }
    return text;
}

QByteArray textAsBytes(const QString& text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    qsizetype runStart = 0;
    const auto flushRun = [&](qsizetype end) {
        bytes += QStringView(text).sliced(runStart, end - runStart).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i; // a pair: a character beyond the first plane
            continue;
        }
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            flushRun(i);
            bytes += char(unit - 0xDC00);
            runStart = i + 1;
        }
    }
    flushRun(text.size());
    return bytes;
}

namespace {

// One word of a stored command line, and whether a quote stood in it.
struct Word
{
    QString text;
    bool quoted = false;
};

// The words of a line as QProcess::splitCommand gives them (white space
// separates outside quotes, a quote toggles quoting, three in a row stand
// for one quote), and besides them the quoted words that hold nothing ("",
// which it drops): only this tells `"[path]"` from a bare `[path]`.
QList<Word> splitWords(QStringView line)
{
    QList<Word> words;
    Word word;
    bool begun = false;
    int quotes = 0;
    bool inQuote = false;
    for (const QChar c : line) {
        if (c == u'"') {
            begun = word.quoted = true;
            if (++quotes == 3) {
                quotes = 0;
                word.text += c;
            }
            continue;
        }
        if (quotes == 1)
            inQuote = !inQuote;
        quotes = 0;
        if (!inQuote && c.isSpace()) {
            if (begun)
                words << std::exchange(word, Word{});
            begun = false;
        } else {
            word.text += c;
            begun = true;
        }
    }
    if (begun)
        words << word;
    return words;
}

} // namespace

std::optional<CommandLine> parseCommandLine(const QString& line, const QString& marker,
                                            const QString& replacement)
{
    QStringList parts;
    for (const Word& word : splitWords(line)) {
        // An empty word written as such ("") is dropped, as the splitter
        // drops it.
        if (word.text.isEmpty())
            continue;
        QString text = word.text;
        if (!marker.isEmpty()) {
            text.replace(marker, replacement, Qt::CaseSensitive);
            // A bare argument of nothing but markers that became empty goes,
            // as the marker would vanish from the unsplit line; one between
            // quotes stays one empty argument, as if the text had been put in
            // before the line was split. An empty program names none.
            if (text.isEmpty() && !word.quoted && !parts.isEmpty())
                continue;
        }
        parts << text;
    }
    if (parts.isEmpty() || parts.first().isEmpty())
        return std::nullopt;
    CommandLine command;
    command.program = parts.takeFirst();
    command.arguments = parts;
    return command;
}

bool startDetached(const CommandLine& command, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // Everything the children need is made before the fork: after it, in a
    // process with other threads, only plain system calls are safe.
    QByteArray path = textAsBytes(command.program);
    if (!path.contains('/')) {
        const QString found = QStandardPaths::findExecutable(command.program);
        if (found.isEmpty())
            return fail(QStringLiteral("program not found"));
        path = QFile::encodeName(found);
    }
    QList<QByteArray> words{textAsBytes(command.program)};
    for (const QString& argument : command.arguments)
        words << textAsBytes(argument);
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // This program's environment, with the command's own entries over it.
    QList<QByteArray> variables;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray variable(*entry);
        const QByteArray name = variable.left(variable.indexOf('=') + 1);
        const bool replaced = std::any_of(
            command.environment.cbegin(), command.environment.cend(),
            [&](const QByteArray& own) { return !name.isEmpty() && own.startsWith(name); });
        if (!replaced)
            variables << variable;
    }
    variables << command.environment;
    std::vector<char*> envp;
    for (QByteArray& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return fail(qt_error_string(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        const int why = errno;
        ::close(report[0]);
        ::close(report[1]);
        return fail(qt_error_string(why));
    }
    if (child == 0) {
        // The middle child ends at once, so the program is nobody's child
        // to wait for and runs on after its starter ends.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild > 0)
            ::_exit(0);
        if (grandchild == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                if (null > 2)
                    ::close(null);
            }
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::execve(path.constData(), argv.data(), envp.data());
        }
        const int why = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &why, sizeof why);
        ::_exit(127);
    }
    ::close(report[1]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int why = 0;
    const ssize_t got = readSome(report[0], &why, sizeof why);
    ::close(report[0]);
    if (got != ssize_t(sizeof why))
        return true;
    return fail(why == ENOENT ? QStringLiteral("program not found") : qt_error_string(why));
}

QString suiteProgram(const QString& name)
{
    // Installed, the programs live together in their own folder, and the
    // user's suite folder holds none of them.
    if (installedDataFolder())
        return QDir(programFolder()).filePath(name);
    const QFileInfo inWorkDir(QDir::current().filePath(name));
    if (inWorkDir.isFile() && inWorkDir.isExecutable())
        return inWorkDir.absoluteFilePath();
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

} // namespace platform
