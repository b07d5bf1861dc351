#include "connmap/form1.h"

#include "connmap/portmapper.h"
#include "formats/exchange.h"
#include "platform/messagebox.h"

namespace connmap {

Form1::Form1(QByteArray procRoot, QWidget* parent)
    : QWidget(parent), m_procRoot(std::move(procRoot))
{
    setObjectName(QStringLiteral("Form1"));
}

int Form1::Form_Load()
{
    // The boxes have no parent: this window is never shown, and a box
    // centred on a hidden window could open off the screen.
    const connmap::ShowMessage box = [](const QByteArray& text) {
        platform::messageBox({QString::fromLocal8Bit(text), QString::fromLatin1(connmap::Title),
                              platform::MessageButtons::Ok, platform::MessageIcon::None});
    };
    // The scanner that started this program learns of a port left out from
    // its standard error; a box alone would not reach the scan's results.
    std::FILE* report = m_report;
    const connmap::ShowMessage leftOut = [box, report](const QByteArray& text) {
        std::fprintf(report, "%s\n", text.constData());
        std::fflush(report);
        box(text);
    };
    connmap::PortMapper mapper(m_procRoot);
    return connmap::mapPorts(mapper, QString::fromLatin1(formats::PortsFile), {box, box, leftOut});
}

} // namespace connmap
