/*
 * Gives the application one look from a single set of colours. The same Palette object fills both
 * the Qt palette and the placeholders of a style sheet, and apply installs these together with the
 * font. After that a widget picks its rules through the dynamic property "role", which setRole
 * writes and the sheet's selectors match. A few colours are written straight into the sheet, so
 * changing Palette leaves those as they are.
 */
#include "widgets/Style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QWidget>

namespace plumora::style {

const Palette& palette()
{
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const Palette colours;
    return colours;
}

QString styleSheet()
{
    const Palette& p = palette();
    // HexRgb writes #rrggbb and drops the alpha, so a translucent palette colour would come out
    // opaque in the sheet.
    const auto c = [](const QColor& colour) { return colour.name(QColor::HexRgb); };
    // A focused QLineEdit gets a border 1px thicker and padding 1px smaller, so its text stays
    // put: 1 + 9 equals 2 + 8 vertically and 1 + 12 equals 2 + 11 horizontally. The slider
    // handle's margin of -6px lets it stand out above and below the 4px groove.
    QString sheet = R"(
* { font-family: "Inter", "Noto Sans", "DejaVu Sans", sans-serif; font-size: 13px; color: %TEXT%; }
QWidget#window, QWidget[role="screen"] { background: %WINDOW%; }
QLabel[role="title"] { font-size: 24px; font-weight: 700; }
QLabel[role="heading"] { font-size: 17px; font-weight: 600; }
QLabel[role="subtitle"] { font-size: 14px; color: %SECONDARY%; }
QLabel[role="caption"] { font-size: 12px; color: %SECONDARY%; }
QLabel[role="error"] { color: %ERROR%; }
QWidget[role="card"] { background: %SURFACE%; border: 1px solid %BORDER%; border-radius: 14px; }
QWidget[role="errorPanel"] { background: #FDECEE; border: 1px solid #F6C5CA; border-radius: 16px; }
QPushButton { border-radius: 10px; padding: 8px 18px; min-height: 20px; font-weight: 600; }
QPushButton[role="primary"] { background: %ACCENT%; color: white; border: none; }
QPushButton[role="primary"]:hover { background: %ACCENTHOVER%; }
QPushButton[role="primary"]:pressed { background: %ACCENTPRESSED%; }
QPushButton[role="primary"]:disabled { background: #BDB0E3; color: #F4F0FD; }
QPushButton[role="secondary"] { background: transparent; color: %TEXT%; border: none; text-align: left;
    padding: 6px 10px; font-weight: 500; }
QPushButton[role="secondary"]:hover { background: %MUTED%; }
QPushButton[role="outline"] { background: %SURFACE%; border: 1px solid %BORDER%; color: %TEXT%; }
QPushButton[role="outline"]:hover { background: %MUTED%; }
QPushButton[role="link"] { background: transparent; border: none; color: %ACCENT%; padding: 2px 4px;
    font-weight: 500; }
QPushButton[role="link"]:hover { color: %ACCENTHOVER%; text-decoration: underline; }
QPushButton[role="icon"] { background: transparent; border: none; border-radius: 14px; padding: 4px; }
QPushButton[role="icon"]:hover { background: %MUTED%; }
QPushButton:focus { outline: none; border: 2px solid %ACCENTSOFTER%; }
QPushButton[role="primary"]:focus { border: 2px solid %ACCENTPRESSED%; }
QLineEdit { background: %SURFACE%; border: 1px solid %BORDER%; border-radius: 10px; padding: 9px 12px;
    selection-background-color: %ACCENT%; }
QLineEdit:focus { border: 2px solid %ACCENT%; padding: 8px 11px; }
QLineEdit:read-only { background: %MUTED%; color: %SECONDARY%; }
QProgressBar { background: %MUTED%; border: none; border-radius: 4px; max-height: 8px; min-height: 8px; }
QProgressBar::chunk { background: %ACCENT%; border-radius: 4px; }
QSlider::groove:horizontal { height: 4px; background: %BORDER%; border-radius: 2px; }
QSlider::handle:horizontal { width: 14px; margin: -6px 0; border-radius: 7px; background: %ACCENT%; }
QToolTip { background: %TEXT%; color: white; border: none; padding: 6px 8px; border-radius: 6px; }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QMessageBox { background: %SURFACE%; }
QMessageBox QLabel { font-size: 13px; }
)";
    // Each placeholder ends in a percent sign, so %ACCENT% does not match inside %ACCENTHOVER% and
    // the order of the replacements is free. A new placeholder needs its own replace here, or its
    // name stays in the sheet as text.
    sheet.replace("%TEXT%", c(p.text))
        .replace("%WINDOW%", c(p.window))
        .replace("%SECONDARY%", c(p.secondaryText))
        .replace("%ERROR%", c(p.error))
        .replace("%SURFACE%", c(p.surface))
        .replace("%BORDER%", c(p.border))
        .replace("%ACCENTHOVER%", c(p.accentHover))
        .replace("%ACCENTPRESSED%", c(p.accentPressed))
        .replace("%ACCENTSOFTER%", "#C9B8F3")
        .replace("%ACCENT%", c(p.accent))
        .replace("%MUTED%", c(p.surfaceMuted));
    return sheet;
}

void apply(QApplication& application)
{
    const Palette& p = palette();
    // Starting from the current palette keeps the roles that are not set below. Without a colour
    // group, setColor writes the active, inactive and disabled groups alike, so disabled text gets
    // the same palette colour as enabled text.
    QPalette colours = application.palette();
    colours.setColor(QPalette::Window, p.window);
    colours.setColor(QPalette::Base, p.surface);
    colours.setColor(QPalette::AlternateBase, p.surfaceMuted);
    colours.setColor(QPalette::WindowText, p.text);
    colours.setColor(QPalette::Text, p.text);
    colours.setColor(QPalette::ButtonText, p.text);
    colours.setColor(QPalette::PlaceholderText, p.secondaryText);
    colours.setColor(QPalette::Highlight, p.accent);
    colours.setColor(QPalette::HighlightedText, Qt::white);
    application.setPalette(colours);
    QFont font("Inter");
    font.setPointSizeF(10);
    font.setHintingPreference(QFont::PreferNoHinting);
    application.setFont(font);
    application.setStyleSheet(styleSheet());
}

// Property selectors are matched when a widget is polished, so a role set later would not show by
// itself. Removing and reapplying the style makes the sheet look at the new value. The widget must
// not be null.
void setRole(QWidget* widget, const char* role)
{
    widget->setProperty("role", QString::fromLatin1(role));
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace plumora::style
