#include "layout/windowlayout.h"

#include <QtGlobal>

namespace layout {

QRect WindowLayout::rect(std::string_view control) const
{
    const ControlPlace* place = find(control);
    // A misspelt name would otherwise put the control at 0,0 unnoticed.
    if (!place)
        qFatal("%.*s has no control %.*s", int(name.size()), name.data(), int(control.size()),
               control.data());
    return pixels(place->rect);
}

} // namespace layout
