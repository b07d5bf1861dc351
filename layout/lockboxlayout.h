#pragma once

#include "layout/windowlayout.h"

namespace layout::lockbox {

/// The encryption utility's borderless main window; its picture
/// (bfencinterface.bmp) carries the words of the three captionless commands.
inline constexpr ControlPlace Form1Controls[] = {
    {"Command1", {120, 720, 975, 375}},
    {"Command2", {1680, 720, 975, 375}},
    {"Command3", {3240, 720, 975, 375}},
};

inline constexpr WindowLayout Form1Layout{"Form1", {4290, 1170}, Form1Controls};

// The two working windows share one picture (encbg.bmp) although their
// controls differ by a few twips; the picture's shapes cover both.
inline constexpr ControlPlace frmEncryptControls[] = {
    {"lblEn1", {120, 120, 0, 0}},
    {"txtEnSrc", {120, 390, 4455, 285}},
    {"cmdEnBrowSrc", {4920, 360, 375, 330}},
    {"lblEn2", {120, 720, 0, 0}},
    {"txtEnDest", {130, 1010, 4455, 285}},
    {"cmdEnBrowDest", {4920, 960, 375, 330}},
    {"chkEnOver", {240, 1560, 1815, 255}},
    {"optEnLeave", {240, 1800, 2055, 225}},
    {"optEnDel", {240, 2010, 1575, 225}},
    {"cmdEnEncrypt", {4080, 1515, 1095, 330}},
    {"cmdEnCancel", {4080, 1875, 1095, 330}},
    {"lblEnStatus", {120, 2400, 5535, 315}},
};

inline constexpr WindowLayout frmEncryptLayout{"frmEncrypt", {5820, 2835}, frmEncryptControls};

inline constexpr ControlPlace frmDecryptControls[] = {
    {"Label1", {120, 120, 0, 0}},
    {"txtDeSrc", {120, 385, 4455, 285}},
    {"cmdDeBrowSrc", {4920, 360, 385, 335}},
    {"Label2", {120, 720, 0, 0}},
    {"txtDeDest", {120, 1005, 4455, 285}},
    {"cmdDeBrowDest", {4920, 960, 390, 330}},
    {"chkDeOver", {240, 1550, 1935, 240}},
    {"optDeLeave", {240, 1780, 2055, 210}},
    {"optDeDel", {240, 2010, 1575, 195}},
    {"cmdDeDecrypt", {4080, 1530, 1095, 330}},
    {"cmdDeCancel", {4080, 1890, 1095, 330}},
    {"lblDeStatus", {120, 2400, 5535, 255}},
};

inline constexpr WindowLayout frmDecryptLayout{"frmDecrypt", {5790, 2820}, frmDecryptControls};

/// The passphrase dialog; its picture is phrasebg.bmp.
inline constexpr ControlPlace frmPhraseControls[] = {
    {"Label1", {120, 120, 5535, 255}},     {"Label2", {120, 480, 0, 0}},
    {"txtPhrase", {840, 480, 3015, 285}},  {"Label3", {120, 960, 0, 0}},
    {"txtConfirm", {840, 960, 3015, 285}}, {"cmdOk", {4200, 480, 975, 255}},
    {"cmdCancel", {4200, 960, 975, 255}},
};

inline constexpr WindowLayout frmPhraseLayout{"frmPhrase", {5745, 1650}, frmPhraseControls};

} // namespace layout::lockbox
