#pragma once

#include "layout/windowlayout.h"

namespace layout::scanner {

/// The scanner's borderless main window FMD5Test. Its picture (interface.bmp)
/// is drawn for exactly this size and the six command shapes in it lie under
/// Command1 to Command3, Command4, Label5 and Label6.
inline constexpr ControlPlace FMD5TestControls[] = {
    {"Label1", {120, 1200, 7215, 255}},
    {"Label2", {120, 1440, 7215, 855}},
    {"Drive1", {120, 2400, 7215, 330}},
    {"Frame1", {240, 3000, 5895, 2055}},
    {"IW_Mode", {120, 360, 2415, 255}, "Frame1"},
    {"PCS_Mode", {2640, 360, 3015, 255}, "Frame1"},
    {"API_Mode", {120, 720, 2175, 255}, "Frame1"},
    {"DEP_Mode", {2640, 720, 3015, 255}, "Frame1"},
    {"PS_Mode", {120, 1080, 2175, 255}, "Frame1"},
    {"SCIP_Mode", {2640, 1080, 3135, 255}, "Frame1"},
    {"Label3", {120, 1440, 5655, 255}, "Frame1"},
    {"MA_Copy", {120, 1680, 2295, 255}, "Frame1"},
    {"MA_Move", {2400, 1680, 2295, 255}, "Frame1"},
    {"MA_Del", {4680, 1680, 1095, 255}, "Frame1"},
    {"RTB1", {120, 5400, 7215, 2295}},
    {"Text1", {1920, 6360, 2895, 375}},
    {"ProgressBar1", {120, 7800, 7215, 255}},
    {"Command1", {6360, 2890, 975, 255}},
    {"Command2", {6360, 3300, 975, 255}},
    {"Command4", {6360, 3710, 975, 255}},
    {"Label5", {6360, 4105, 975, 255}},
    {"Label6", {6360, 4510, 975, 255}},
    {"Command3", {6360, 4920, 975, 255}},
};

inline constexpr WindowLayout FMD5TestLayout{"FMD5Test", {7425, 8160}, FMD5TestControls};

} // namespace layout::scanner
