#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Regions of a program frame: [x, y, width, height] in frame pixels from the top-left
// corner. They come from web pages, so every user checks them itself.
using FrameRegions = QList<QList<double>>;
// The regions of each video-call participant, by participant id.
using ParticipantFrameRegions = QHash<QString, FrameRegions>;
