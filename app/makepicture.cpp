// Paints the program's default participant picture, a small friendly face,
// and saves it as a JPEG file. Run at build time: makepicture <output file>.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

QImage paintPortrait()
{
    // The overview shows a picture at its natural size inside the
    // participant's frame, which leaves 735 twips (49 pixels) for it.
    constexpr int Size = 48;
    QImage image(Size, Size, QImage::Format_RGB32);
    image.fill(QColor(250, 236, 200));

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 120 x 120 grid.
    p.scale(Size / 120.0, Size / 120.0);

    // A soft sky-blue disc as background emblem.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(150, 200, 235));
    p.drawEllipse(QRectF(6, 6, 108, 108));

    // Shoulders.
    p.setBrush(QColor(70, 120, 90));
    p.drawChord(QRectF(26, 88, 68, 52), 0, 180 * 16);

    // Face and hair.
    p.setBrush(QColor(240, 200, 160));
    p.drawEllipse(QRectF(34, 26, 52, 60));
    p.setBrush(QColor(120, 70, 40));
    QPainterPath hair;
    hair.moveTo(33, 52);
    hair.cubicTo(30, 18, 90, 14, 87, 52);
    hair.cubicTo(80, 36, 60, 30, 46, 38);
    hair.cubicTo(40, 42, 36, 46, 33, 52);
    p.drawPath(hair);

    // Eyes, cheeks and a smile.
    p.setBrush(QColor(40, 40, 60));
    p.drawEllipse(QRectF(47, 52, 6, 7));
    p.drawEllipse(QRectF(67, 52, 6, 7));
    p.setBrush(QColor(240, 150, 140));
    p.drawEllipse(QRectF(42, 63, 8, 5));
    p.drawEllipse(QRectF(70, 63, 8, 5));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(150, 60, 50), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(50, 60, 20, 14), 200 * 16, 140 * 16);
    p.end();
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: makepicture <output.jpg>\n");
        return 2;
    }
    if (!paintPortrait().save(QString::fromLocal8Bit(argv[1]), "JPG", 90)) {
        std::fprintf(stderr,
            "makepicture: could not write %s as JPEG (is the JPEG image plugin installed?)\n",
            argv[1]);
        return 1;
    }
    return 0;
}
