/*
 * A fixed-height widget that paints a picture letterboxed in a rounded black box. A centred label
 * in translucent white is shown only while there is no picture.
 */
#include "PictureBox.h"

#include "ViewStyle.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

PictureBox::PictureBox(int height, double placeholderOpacity, QWidget *parent) : QWidget(parent) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_placeholder = new QLabel(this);
    m_placeholder->setTextFormat(Qt::PlainText);
    m_placeholder->setAlignment(Qt::AlignCenter);
    ViewStyle::setTextColour(m_placeholder,
                             QColor(255, 255, 255, int(placeholderOpacity * 255 + 0.5)));
    auto *centre = new QVBoxLayout(this);
    centre->addWidget(m_placeholder);
}

void PictureBox::show(const QImage &image, const QString &placeholder) {
    m_placeholder->setText(placeholder);
    m_placeholder->setVisible(image.isNull());
    // The same picture again (the views ask several times a frame): nothing to repaint.
    if (image.isNull() && m_image.isNull())
        return;
    if (!image.isNull() && !m_image.isNull() && image.cacheKey() == m_image.cacheKey())
        return;
    m_image = image;
    update();
}

void PictureBox::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    // Clipping first keeps both the black fill and the picture inside the 8-pixel rounded corners.
    painter.setClipPath(clip);
    painter.fillRect(rect(), Qt::black);
    if (m_image.isNull())
        return;
    // Fits the picture keeping its aspect and centres it: a 1920×1080 image in a 400×200 box
    // becomes 355×200, drawn at x = 22.
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, m_image);
}
