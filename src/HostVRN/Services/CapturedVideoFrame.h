#pragma once

#include <QByteArray>
#include <QImage>

// One captured camera picture: decoded, encoded as JPEG at quality 90, and its
// presentation time in host-clock seconds.
struct CapturedVideoFrame {
    QImage image;
    QByteArray jpeg;
    double time = 0;
};
