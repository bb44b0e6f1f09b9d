// Whether each text of the window shows whole: every text measured with the font it is drawn in,
// against the room its widget's style leaves it. The window tests check it, and the program writes
// it to a file for the Windows check (MORVENTA_LAYOUT_REPORT, see main.cpp), where the fonts and
// the display scaling are Windows' own.
#pragma once

#include <QSize>
#include <QString>

class QFontMetrics;
#include <vector>

class MainWindowController;

struct TextFit {
    QString widget;  // the object name, with "[column]" or "[row,column]" for the table
    QString text;
    QSize needed;  // the text on one line: its width and its ink's height, in the widget's pixels
    QSize room;    // what the widget gives it
    bool ink_inside = false;  // centred in the room's height, its ink stays inside
    bool whole() const { return needed.width() <= room.width() && ink_inside; }
};

// Vietnamese capitals with the marks that reach highest and lowest, and the letters and brackets
// that go below the line: whatever a label or button shows, its ink stays within these.
inline constexpr const char* kTallestText = "ẮẰẲẴẶẤẦẨẪẬẾỀỂỄỆỐỒỔỖỘỚỜỞỠỢỨỪỬỮỰỲỴỶỸ[]|gjpqyỵ";

// The least height in which `text`, centred as the widgets here draw it, keeps all its ink.
int height_for_ink(const QFontMetrics& metrics, const QString& text);

// Every non-empty text the window shows now: the panel's buttons, the two labels, the status
// bar's message, the device table's column titles and cells (rows scrolled out of sight count
// as they would show).
std::vector<TextFit> text_fits(const MainWindowController& controller);

// One line per text: "whole|CUT <widget> needed <w>x<h> room <w>x<h> <text>"; the fonts
// ("font <widget> <family> <size>pt height <h> ascent <a>"); the fonts the system drew the
// buttons with Vietnamese capitals, the column titles and the expiry label with ("drawn <widget>
// <point size> <weight> <family>"); where a click reaches each button
// ("click <button> <x> <y>", screen pixels); where the buttons, the labels and the column
// titles are ("place <widget> <x> <y> <width> <height>", screen pixels); whether the two images show ("icon window
// shown|none", "icon pushButton_41 shown|none"); last "window <w>x<h> scale <device pixel ratio>
// dpi <logical dpi> rows <n> hscroll <0|1>", then "state <minimized|maximized|normal> visible
// <0|1> active <0|1> fronted <times brought to the front for a later start>".
QString text_fit_report(const MainWindowController& controller);
