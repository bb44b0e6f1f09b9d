/*
 * Registers a folder's fonts with Qt in file-name order, so the name that sorts first among the
 * usable files decides the family; later files are registered too but do not change that choice.
 */
#include "app/packaged_font.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

QString use_packaged_fonts(const QString& folder) {
    const QDir dir(folder);
    QString family;
    for (const QString& name :
         dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name)) {
        const int id = QFontDatabase::addApplicationFont(dir.filePath(name));
        // Qt gives -1 for a file it cannot load; the next name may still supply the family.
        if (id < 0) continue;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (family.isEmpty() && !families.isEmpty()) family = families.first();
    }
    if (family.isEmpty()) return family;
    QFont font = QApplication::font();
    font.setFamily(family);
    QApplication::setFont(font);
    return family;
}

QString packaged_fonts_folder(const QString& program_dir) {
    return QDir(program_dir).filePath(QStringLiteral("bin/fonts"));
}
