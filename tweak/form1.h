#pragma once

#include <QWidget>

namespace tweak {

/// The detector's one window. It is never shown: its load handler does the
/// whole detection, asking about each product found in a message box, and
/// the program ends with it.
class Form1 : public QWidget
{
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);

    /// The detection; a failure is shown in a message box. Returns the exit
    /// status.
    int Form_Load();
};

} // namespace tweak
