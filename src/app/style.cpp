/*
 * Composes the style sheet text for each kind of widget and sets it, together with the icons of
 * the window and the panel toggle. The sheet functions put an object name into a selector, and the
 * apply functions take that name from the widget itself, so renaming a widget afterwards leaves
 * its rule matching nothing.
 */
#include "app/style.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSize>
#include <QTableWidget>

namespace style {

namespace {

// What every button has in both states: bold text, 5 px corners, centred undecorated text.
const char* const kButtonCommon =
    "font-weight: bold; border-radius: 5px; text-align: center; text-decoration: none;";

// Both rules name the same button through %1, and the common part %3 is repeated in each. The four
// values go in by one arg() call, which replaces them in a single pass, so a percent sign inside a
// value is not taken for a placeholder.
QString button_sheet(const QString& name, const QString& normal, const QString& hover) {
    const QString common = QString::fromLatin1(kButtonCommon);
    return QStringLiteral("QPushButton#%1{%2 %3} QPushButton#%1:hover{%4 %3}")
        .arg(name, normal, common, hover);
}

// The hover state of the orange and dark buttons. Only the listed properties change; the border
// style carries over from the normal rule.
const char* const kHoverClear =
    "background-color: transparent; color: #272f46; border-width: 1px; border-color: #272f46;";
// Serves twice: as the normal state of the orange buttons and as the hover state of the toggle.
const char* const kOrange = "background-color: #ffa500; color: #272f46; border: 1px solid #f67556;";

}  // namespace

// A sheet without a selector applies to the window and, through the cascade, to every widget
// inside it that has no rule of its own for the background.
QString window_sheet() { return QStringLiteral("background-color: #c7c9c6;"); }

QString orange_button_sheet(const QString& name) {
    return button_sheet(name, QString::fromLatin1(kOrange), QString::fromLatin1(kHoverClear));
}

QString dark_button_sheet(const QString& name) {
    return button_sheet(
        name,
        QStringLiteral("background-color: #272f46; color: #ffe0cc; border: 1px solid #272f46;"),
        QString::fromLatin1(kHoverClear));
}

// The orange button's scheme turned round: clear at rest, orange under the pointer.
QString toggle_button_sheet(const QString& name) {
    return button_sheet(name,
                        QStringLiteral("background-color: transparent; color: #272f46; "
                                       "border-width: 1px; border-color: #272f46;"),
                        QString::fromLatin1(kOrange));
}

QString notice_label_sheet(const QString& name) {
    return QStringLiteral("QLabel#%1{color: red; font-weight: bold;}").arg(name);
}

QString expiry_label_sheet(const QString& name) {
    return QStringLiteral("QLabel#%1{color: green; font-weight: bold;}").arg(name);
}

// The selected rule must stay last: it is as specific as the alternate rule, and between equals
// the later one wins, so moving it up would hide the selection on alternate rows. It sets the
// background alone; the text colour comes from the item rules before it.
QString table_sheet(const QString& name) {
    return QStringLiteral(
               "QTableWidget#%1{color: #ffe0cc; background-color: #323232; border: 3px solid "
               "#323232; border-radius: 5px;}"
               " QTableWidget#%1::item{background-color: #363636; color: #ffe0cc;}"
               " QTableWidget#%1::item:alternate{background-color: #323232; color: #ffe0cc;}"
               " QTableWidget#%1::item:selected{background-color: #f67556;}")
        .arg(name);
}

QString image_file(const char* relative, const QString& program_dir) {
    const QString path = QString::fromLatin1(relative);
    if (QFileInfo(path).isFile()) return path;
    const QString beside = QDir(program_dir).filePath(path);
    // An empty folder name would make QDir mean the working directory, which was already tried
    // above.
    if (!program_dir.isEmpty() && QFileInfo(beside).isFile()) return QDir::cleanPath(beside);
    return path;
}

// A missing file leaves the icon null, which is what the layout report prints as "none".
QIcon file_icon(const QString& path) {
    QIcon icon;
    if (QFileInfo(path).isFile()) icon.addFile(path, QSize(), QIcon::Normal, QIcon::Off);
    return icon;
}

void apply_window(QMainWindow* window, const QString& program_dir) {
    window->setStyleSheet(window_sheet());
    window->setWindowIcon(file_icon(image_file(kWindowIconPath, program_dir)));
}

void apply_orange_button(QPushButton* button) {
    button->setStyleSheet(orange_button_sheet(button->objectName()));
}

void apply_dark_button(QPushButton* button) {
    button->setStyleSheet(dark_button_sheet(button->objectName()));
}

void apply_toggle_button(QPushButton* button, const QString& program_dir) {
    button->setStyleSheet(toggle_button_sheet(button->objectName()));
    button->setIcon(file_icon(image_file(kToggleIconPath, program_dir)));
}

void apply_notice_label(QLabel* label) {
    label->setStyleSheet(notice_label_sheet(label->objectName()));
}

void apply_expiry_label(QLabel* label) {
    label->setStyleSheet(expiry_label_sheet(label->objectName()));
}

void apply_table(QTableWidget* table) { table->setStyleSheet(table_sheet(table->objectName())); }

}  // namespace style
