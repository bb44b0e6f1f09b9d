// The window's look: one style sheet per widget, each addressing its widget by object name, and
// the two images, read from the working directory or else from the program's folder.
#pragma once

#include <QString>

class QIcon;
class QLabel;
class QMainWindow;
class QPushButton;
class QTableWidget;

namespace style {

// Images, relative to the working directory (or the program's folder, see image_file).
inline constexpr const char* kWindowIconPath = "./bin/img/icon.ico";
inline constexpr const char* kToggleIconPath = "bin/img/1f63c6356a82ae8b06a1e4fd81028c48.jpg";

// The file of an image: `relative` in the working directory when it is there (as the program has
// always looked), else in the program's folder `program_dir` when it is there (a shortcut whose
// "Start in" is another folder starts the program elsewhere); `relative` as it is when neither
// holds it.
QString image_file(const char* relative, const QString& program_dir);

// The sheet of each kind of widget, for the widget with object name `name`.
QString window_sheet();
QString orange_button_sheet(const QString& name);  // the load and close buttons
QString dark_button_sheet(const QString& name);    // the other panel buttons
QString toggle_button_sheet(const QString& name);  // the panel toggle
QString notice_label_sheet(const QString& name);   // the notice label
QString expiry_label_sheet(const QString& name);   // the expiry label
QString table_sheet(const QString& name);          // the device table

// An icon from an image file, normal mode, off state; empty when the file is missing.
QIcon file_icon(const QString& path);

// Each sets the widget's sheet (and icon, found through `program_dir` as image_file says); call
// right after the widget is created and named, before it is placed.
void apply_window(QMainWindow* window, const QString& program_dir);
void apply_orange_button(QPushButton* button);
void apply_dark_button(QPushButton* button);
void apply_toggle_button(QPushButton* button, const QString& program_dir);
void apply_notice_label(QLabel* label);
void apply_expiry_label(QLabel* label);
void apply_table(QTableWidget* table);

}  // namespace style
