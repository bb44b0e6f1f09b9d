// The window's font where the system's own has no room for Vietnamese marks: under Wine (and on
// some Windows installations) the default family draws the upper mark of a stacked pair above a
// capital ("Ế", "Ố", "Ỗ", "Ắ") outside the glyph's cell, where it is lost. The Windows package
// carries a font with full Vietnamese coverage and room for stacked marks in bin/fonts beside the
// program; the Linux install carries none, and the system's fonts stay.
#pragma once

#include <QString>

// Loads every font file (*.ttf, *.otf) in `folder` and makes the family of the first one the
// application's font, at the point size the application's font has (the styles give weights
// only, so every size stays as it was). Call after the QApplication is made and before any
// widget. Returns the family, empty when the folder holds no usable font.
QString use_packaged_fonts(const QString& folder);

// <program folder>/bin/fonts.
QString packaged_fonts_folder(const QString& program_dir);
