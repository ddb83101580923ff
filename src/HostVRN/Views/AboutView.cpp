/*
 * Builds the About page inside a vertically scrolling area: a header with the icon, name and
 * version, the speech-recognition acknowledgments with their links, then one collapsed group per
 * entry of notices(), with the Close button kept outside the scroll area. Each group's toggle
 * flips its arrow and reads the licence text through licenseText() every time it opens, so no
 * licence file is read until a group is opened. notice() also records each toggle in m_toggles in
 * the order of notices(), and noticeToggles() hands that list out.
 */
#include "AboutView.h"

#include "AppInfo.h"
#include "Icons.h"
#include "ViewStyle.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringDecoder>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Body text the reader can select and copy, wrapped to the column width; used for the two
// acknowledgment paragraphs.
QLabel *paragraph(const QString &text, QWidget *parent) {
    QLabel *label = ViewStyle::label(text, ViewStyle::Text::body, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

AboutView::AboutView(QWidget *parent) : QWidget(parent) {
    setMinimumSize(600, 480);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The bar stays on even when everything fits, so the content width is the same whether or not
    // an open licence group makes the page overflow.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    ViewStyle::plainScrollBars(scroll);
    outer->addWidget(scroll);

    // Because the scroll area is widget-resizable, it stretches this page to its own width, so the
    // wrapped labels reflow instead of widening the page.
    auto *page = new QWidget(scroll);
    scroll->setWidget(page);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    auto *header = new QHBoxLayout();
    header->setSpacing(16);
    auto *icon = new QLabel(page);
    // Falls back to the bundled application icon when no window icon has been set on the
    // application.
    const QIcon appIcon =
        QApplication::windowIcon().isNull() ? Icons::application() : QApplication::windowIcon();
    icon->setPixmap(appIcon.pixmap(64, 64));
    icon->setFixedSize(64, 64);
    header->addWidget(icon);
    auto *names = new QVBoxLayout();
    names->setSpacing(4);
    QLabel *name = ViewStyle::label(QStringLiteral("Varnow Host"), ViewStyle::Text::title2, page);
    ViewStyle::setStyle(name, ViewStyle::Text::title2, true);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(name);
    // Carries the object name "version"; its text has the form "Version 1.2 (345)" for short
    // version 1.2 and build number 345.
    QLabel *version = ViewStyle::label(versionLine(), ViewStyle::Text::body, page);
    version->setObjectName(QStringLiteral("version"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ViewStyle::makeSecondary(version);
    names->addWidget(version);
    // Stretch factor 1 gives the name column the header's spare width, while the icon keeps its
    // fixed 64 × 64.
    header->addLayout(names, 1);
    column->addLayout(header);

    auto *divider = new QFrame(page);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    column->addWidget(ViewStyle::label(QStringLiteral("Third-party acknowledgments"),
                                       ViewStyle::Text::headline, page));
    column->addWidget(paragraph(
        QStringLiteral("Local transcription and automatic profanity detection use sherpa-onnx by "
                       "the Next-gen Kaldi team with NVIDIA's Parakeet TDT 0.6B v2 speech "
                       "model. The ONNX conversion and 8-bit optimisation of the model are by "
                       "the Next-gen Kaldi team."),
        page));
    column->addWidget(paragraph(
        QStringLiteral("sherpa-onnx is licensed under the Apache License 2.0. The Parakeet model "
                       "and its ONNX conversion are licensed under CC BY 4.0. This application "
                       "uses the converted model weights without further modification or "
                       "fine-tuning."),
        page));

    // Each link's address comes from AppInfo under the given key.
    auto *links = new QHBoxLayout();
    links->addWidget(ViewStyle::link(QStringLiteral("sherpa-onnx source"),
                                     AppInfo::text(QStringLiteral("HostVRNRecognizerSourceURL")),
                                     page));
    links->addWidget(ViewStyle::link(QStringLiteral("NVIDIA model"),
                                     AppInfo::text(QStringLiteral("HostVRNSpeechModelPageURL")),
                                     page));
    links->addWidget(ViewStyle::link(QStringLiteral("ONNX conversion"),
                                     AppInfo::text(QStringLiteral("HostVRNConvertedModelPageURL")),
                                     page));
    links->addStretch(1);
    column->addLayout(links);
    column->addWidget(
        ViewStyle::link(QStringLiteral("Creative Commons Attribution 4.0 International"),
                        AppInfo::text(QStringLiteral("HostVRNCCBYLicenseURL")), page));

    // One collapsed group per notice, in the order notices() returns.
    for (const Notice &entry : notices())
        column->addWidget(notice(entry));
    column->addStretch(1);

    // Below the scrolling text, always in reach.
    auto *buttons = new QHBoxLayout();
    // Side margins of 24 match the page's content margins, so the Close button lines up with the
    // text column above it.
    buttons->setContentsMargins(24, 8, 24, 16);
    buttons->addStretch(1);
    m_close = new QPushButton(QStringLiteral("Close"), this);
    m_close->setDefault(true);
    // Closes the top-level window that holds the view, not just this widget.
    connect(m_close, &QPushButton::clicked, this, [this] { window()->close(); });
    buttons->addWidget(m_close);
    outer->addLayout(buttons);
}

QString AboutView::versionLine() {
    return QStringLiteral("Version ") + AppInfo::shortVersion() + QStringLiteral(" (") +
           AppInfo::buildNumber() + QLatin1Char(')');
}

QString AboutView::licenseText(const QString &resource, const QString &folder) {
    // The resource name gets the .txt extension: "libsodium" is read from folder +
    // "/libsodium.txt", and a failure returns "License resource unavailable: libsodium.txt".
    const QString name = resource + QStringLiteral(".txt");
    QFile file(folder + QLatin1Char('/') + name);
    if (file.open(QIODevice::ReadOnly)) {
        // A stateless decoder takes the whole file as one complete input, so an incomplete
        // sequence at its end counts as an error rather than being held for more input.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = utf8.decode(file.readAll());
        // Text is returned only when both reading and decoding succeeded; a file that opens but
        // fails either way falls through to the same unavailable line as a missing file.
        if (!utf8.hasError() && file.error() == QFileDevice::NoError)
            return text;
    }
    return QStringLiteral("License resource unavailable: ") + name;
}

QList<AboutView::Notice> AboutView::notices() {
    return {
        {QStringLiteral("Credits and attribution"), QStringLiteral("ThirdPartyNotices")},
        {QStringLiteral("Apache License 2.0 · sherpa-onnx"),
         QStringLiteral("sherpa-onnx-Apache-2.0")},
        {QStringLiteral("CC BY 4.0 · Parakeet model"),
         QStringLiteral("parakeet-tdt-0.6b-v2-CC-BY-4.0")},
        {QStringLiteral("fastcluster · BSD license and copyright notices"),
         QStringLiteral("fastcluster")},
        {QStringLiteral("libsodium · License and copyright notices"), QStringLiteral("libsodium")},
        {QStringLiteral("MIT License · ONNX Runtime"), QStringLiteral("onnxruntime-MIT")},
        {QStringLiteral("Inter · SIL Open Font License 1.1"), QStringLiteral("Inter-OFL-1.1")},
        {QStringLiteral("Liberation Sans · SIL Open Font License 1.1"),
         QStringLiteral("LiberationSans-OFL-1.1")},
        {QStringLiteral("On-device speech recognition · Notice"), QStringLiteral("NOTICE-speech")},
    };
}

QWidget *AboutView::notice(const Notice &entry) {
    // Created without a parent; adding it to the constructor's column layout reparents it to the
    // page.
    auto *group = new QWidget();
    auto *column = new QVBoxLayout(group);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto *toggle = new QToolButton(group);
    toggle->setText(ViewStyle::mnemonicSafe(entry.title));
    toggle->setCheckable(true);
    toggle->setChecked(false);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setAutoRaise(true);
    column->addWidget(toggle);
    // Recorded in creation order, so noticeToggles() lines up with notices().
    m_toggles.append(toggle);

    auto *text = new QLabel(group);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system fixed-width font at 85 % of the default size, never under 7 points: a 10 pt
    // default gives 8.5 pt, an 8 pt default gives 7 pt, and a default set in pixels, whose point
    // size reads as -1, also gives 7 pt.
    mono.setPointSizeF(std::max(7.0, QFont().pointSizeF() * 0.85));
    text->setFont(mono);
    // Hidden until its toggle is checked, so every group starts collapsed.
    text->setVisible(false);
    column->addWidget(text);
    // The text is read each time the group opens.
    connect(toggle, &QToolButton::toggled, text,
            [toggle, text, resource = entry.resource](bool on) {
                toggle->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
                // Reading on each opening picks the resource up anew; closing only hides the label
                // and leaves its last text in place.
                if (on)
                    text->setText(licenseText(resource));
                text->setVisible(on);
            });
    return group;
}
