#pragma once

#include <QImage>
#include <QWidget>

class QLabel;

// A black box with rounded corners that shows a picture scaled to fit, or while there is
// none a centred placeholder text in translucent white. Fixed height, full width.
class PictureBox : public QWidget {
    Q_OBJECT
public:
    PictureBox(int height, double placeholderOpacity, QWidget *parent = nullptr);

    void show(const QImage &image, const QString &placeholder);
    const QImage &image() const { return m_image; }
    QLabel *placeholder() const { return m_placeholder; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_image;
    QLabel *m_placeholder = nullptr;
};
