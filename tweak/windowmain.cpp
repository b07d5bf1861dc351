// The entry point of the window module (see windowmodule.h): the only symbol
// it exports.

#include "platform/fonts.h"
#include "platform/windowicon.h"
#include "tweak/form1.h"
#include "tweak/windowmodule.h"

#include <QApplication>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) int tweak_window_main(int* argc, char** argv)
{
    static_assert(std::is_same_v<decltype(&tweak_window_main), tweak::WindowMain>);
    QApplication app(*argc, argv);
    platform::applySuiteFonts();
    platform::applySuiteIcon();
    tweak::Form1 form;
    return form.Form_Load();
}
