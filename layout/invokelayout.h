#pragma once

#include "layout/windowlayout.h"

namespace layout::invoke {

/// The launcher's borderless window: a blank square in the middle of the
/// screen while the plug-ins are started. It has no controls.
inline constexpr WindowLayout Form1Layout{"Form1", {645, 465}, {}};

} // namespace layout::invoke
