#pragma once

namespace platform {

/// Maps the fonts the windows ask for by name to the nearest installed faces
/// ("MS Sans Serif" has no metric twin here; the narrow Liberation Sans keeps
/// captions inside their controls where the wider default face would not), and
/// makes "MS Sans Serif" 8.25 pt the default font of controls that name none.
/// Call it once after the application object exists.
void applySuiteFonts();

} // namespace platform
