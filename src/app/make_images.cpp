// Draws the window's two images and writes them into the folder given as the only argument:
//   icon.ico                              the window icon: a phone with a link badge, 16 to 64 px
//   1f63c6356a82ae8b06a1e4fd81028c48.jpg  the panel toggle's picture: a menu glyph on a disc
// Everything is drawn here with QPainter; nothing is read from elsewhere. The ICO container is
// written by hand so that one file holds every size (32-bit BMP entries with an AND mask).
#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRectF>
#include <QVector>
#include <cstdio>

namespace {

const QColor kNavy(0x27, 0x2f, 0x46);
const QColor kOrange(0xff, 0xa5, 0x00);
const QColor kCoral(0xf6, 0x75, 0x56);
const QColor kCream(0xff, 0xe0, 0xcc);
const QColor kGrey(0xc7, 0xc9, 0xc6);

// The icon, drawn on a 64-unit canvas and scaled to `size`.
QImage draw_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);

    // Rounded navy tile.
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // Phone: orange body, cream screen, navy button.
    p.setBrush(kOrange);
    p.drawRoundedRect(QRectF(17, 8, 26, 46), 5, 5);
    p.setBrush(kCream);
    p.drawRect(QRectF(20.5, 14, 19, 32));
    p.setBrush(kNavy);
    p.drawEllipse(QRectF(27.5, 48, 5, 4));

    // Link badge: coral disc with two interlocked rings, bottom right.
    p.setBrush(kCoral);
    p.setPen(QPen(kNavy, 2.5));
    p.drawEllipse(QRectF(36, 36, 24, 24));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kCream, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.translate(48, 48);
    p.rotate(-45);
    p.drawRoundedRect(QRectF(-9, -3.5, 11, 7), 3.5, 3.5);
    p.drawRoundedRect(QRectF(-2, -3.5, 11, 7), 3.5, 3.5);
    p.end();
    return image;
}

// The toggle's picture: three navy bars on an orange disc, on the window's grey.
QImage draw_toggle(int size) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(kGrey);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(QPen(kCoral, 2));
    p.setBrush(kOrange);
    p.drawEllipse(QRectF(3, 3, 58, 58));
    p.setPen(Qt::NoPen);
    p.setBrush(kNavy);
    for (int i = 0; i < 3; ++i) p.drawRoundedRect(QRectF(17, 19 + i * 11, 30, 5), 2.5, 2.5);
    p.end();
    return image;
}

// One ICO entry: BITMAPINFOHEADER, 32-bit BGRA rows bottom-up, then the 1-bit AND mask.
QByteArray bmp_entry(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width(), h = image.height();
    const int mask_stride = ((w + 31) / 32) * 4;
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint32(40) << qint32(w) << qint32(2 * h) << quint16(1) << quint16(32) << quint32(0)
      << quint32(w * h * 4 + mask_stride * h) << qint32(0) << qint32(0) << quint32(0) << quint32(0);
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            s << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x]))
              << quint8(qAlpha(line[x]));
    }
    for (int y = h - 1; y >= 0; --y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        QByteArray row(mask_stride, '\0');
        for (int x = 0; x < w; ++x)
            if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        s.writeRawData(row.constData(), row.size());
    }
    return out;
}

QByteArray ico_file(const QVector<QImage>& images) {
    QVector<QByteArray> entries;
    for (const QImage& image : images) entries.append(bmp_entry(image));
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    s << quint16(0) << quint16(1) << quint16(images.size());
    quint32 offset = 6 + 16 * quint32(images.size());
    for (int i = 0; i < images.size(); ++i) {
        const int w = images[i].width(), h = images[i].height();
        s << quint8(w >= 256 ? 0 : w) << quint8(h >= 256 ? 0 : h) << quint8(0) << quint8(0)
          << quint16(1) << quint16(32) << quint32(entries[i].size()) << offset;
        offset += quint32(entries[i].size());
    }
    for (const QByteArray& entry : entries) s.writeRawData(entry.constData(), entry.size());
    return out;
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

}  // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QString ico = dir.filePath(QStringLiteral("icon.ico"));
    const QString jpg = dir.filePath(QStringLiteral("1f63c6356a82ae8b06a1e4fd81028c48.jpg"));

    QVector<QImage> sizes;
    for (int size : {16, 24, 32, 48, 64}) sizes.append(draw_icon(size));
    if (!write_file(ico, ico_file(sizes))) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(ico));
        return 1;
    }
    if (!draw_toggle(128).save(jpg, "JPG", 92)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(jpg));
        return 1;
    }

    // Read both back with Qt's own readers, as the program will.
    QImageReader ico_reader(ico, "ico");
    const int count = ico_reader.imageCount();
    const QImage first = ico_reader.read();
    const QImage toggle(jpg, "JPG");
    if (count != sizes.size() || first.isNull() || toggle.isNull()) {
        std::fprintf(stderr, "the written images do not read back (%d icon sizes)\n", count);
        return 1;
    }
    std::printf("%s: %d sizes\n%s: %dx%d\n", qPrintable(ico), count, qPrintable(jpg),
                toggle.width(), toggle.height());
    return 0;
}
