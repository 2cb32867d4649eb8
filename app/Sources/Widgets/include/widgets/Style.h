#pragma once
// The application's one palette, type scale and style sheet. Widgets pick their look through a "role" property
// ("primary", "secondary", "link", "title", "subtitle", "caption", "card"), never through colours of their own.

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QWidget;

namespace plumora::style {

struct Palette {
    QColor window{0xF5, 0xF3, 0xF9};
    QColor surface{0xFF, 0xFF, 0xFF};
    QColor surfaceMuted{0xEE, 0xEB, 0xF5};
    QColor border{0xDD, 0xD8, 0xE8};
    QColor text{0x1F, 0x1A, 0x2E};
    QColor secondaryText{0x6A, 0x64, 0x7F};
    QColor accent{0x74, 0x4B, 0xD8};
    QColor accentHover{0x64, 0x3C, 0xC6};
    QColor accentPressed{0x55, 0x31, 0xAD};
    QColor accentSoft{0xE9, 0xE1, 0xFB};
    QColor error{0xD9, 0x3F, 0x4C};
    QColor warning{0xD9, 0x8A, 0x12};
    QColor success{0x23, 0x9B, 0x63};
};

const Palette& palette();

/// Spacing unit in points; layouts use multiples of it.
inline constexpr int unit = 8;

/// The sheet of every widget of the application.
QString styleSheet();

/// Sets the font, the palette and the style sheet on the application. Call once, after making it.
void apply(QApplication& application);

/// Sets the widget's "role" and polishes it again so the sheet's rule for that role applies.
void setRole(QWidget* widget, const char* role);

} // namespace plumora::style
