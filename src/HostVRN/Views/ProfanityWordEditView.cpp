/*
 * A modal sheet for one profanity word: a word field, one exclusive button per severity, and Save.
 * Save hands the text and the chosen severity to the list, and the sheet closes only when the list
 * accepts them. The draft's entry ID decides whether Save adds or updates. When the list throws a
 * ValidationError, its message is shown under the field and the sheet stays open.
 */
#include "ProfanityWordEditView.h"

#include "Models/ProfanityWordsList.h"
#include "Views/ViewStyle.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

WordDraft WordDraft::adding() {
    // Each draft gets a fresh ID; an added word has no entry ID and starts empty at mild.
    return WordDraft{QUuid::createUuid(), std::nullopt, QString(), ProfanitySeverity::mild};
}

WordDraft WordDraft::editing(const ProfanityEntry &entry) {
    return WordDraft{QUuid::createUuid(), entry.id, entry.word, entry.severity};
}

ProfanityWordEditView::ProfanityWordEditView(ProfanityWordsList &list, WordDraft draft,
                                             QWidget *parent)
    : QDialog(parent), m_list(list), m_draft(std::move(draft)) {
    // An entry ID means editing: it picks the title here, and update over add in save().
    const bool adding = !m_draft.entryID;
    setWindowTitle(adding ? QStringLiteral("Add Profanity Word")
                          : QStringLiteral("Edit Profanity Word"));
    setFixedWidth(400);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    // The fixed-size constraint resizes the dialog to fit its contents, so it grows when the error
    // label appears.
    column->setSizeConstraint(QLayout::SetFixedSize);

    m_title = ViewStyle::label(windowTitle(), ViewStyle::Text::headline, this);
    column->addWidget(m_title);

    m_word = new QLineEdit(m_draft.word, this);
    m_word->setPlaceholderText(QStringLiteral("Word"));
    m_word->setAccessibleName(QStringLiteral("Word"));
    m_word->setMinimumWidth(352);
    // Return in the field reaches the default button, so it saves exactly once.
    column->addWidget(m_word);

    auto *segments = new QWidget(this);
    segments->setAccessibleName(QStringLiteral("Severity"));
    auto *segmentRow = new QHBoxLayout(segments);
    segmentRow->setContentsMargins(0, 0, 0, 0);
    segmentRow->setSpacing(0);
    segmentRow->addWidget(new QLabel(QStringLiteral("Severity"), segments));
    segmentRow->addSpacing(12);
    m_severity = new QButtonGroup(this);
    // Exclusive, so exactly one severity stays checked once any is.
    m_severity->setExclusive(true);
    // Ids are positions in the list: the group reads an id of -1 as "assign one".
    for (std::size_t index = 0; index < allProfanitySeverities.size(); ++index) {
        const ProfanitySeverity severity = allProfanitySeverities[index];
        auto *segment = new QToolButton(segments);
        segment->setText(label(severity));
        segment->setCheckable(true);
        segment->setChecked(severity == m_draft.severity);
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        m_severity->addButton(segment, int(index));
        segmentRow->addWidget(segment);
    }
    column->addWidget(segments);

    m_error = ViewStyle::errorLabel(this);
    ViewStyle::setStyle(m_error, ViewStyle::Text::callout);
    column->addWidget(m_error);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // Cancel must not become the default on focus, or Return in the field could reject instead of
    // saving.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(m_cancel);
    m_save = new QPushButton(QStringLiteral("Save"), this);
    m_save->setDefault(true);
    connect(m_save, &QPushButton::clicked, this, &ProfanityWordEditView::save);
    buttons->addWidget(m_save);
    column->addLayout(buttons);
    m_word->setFocus();
}

QAbstractButton *ProfanityWordEditView::severityButton(ProfanitySeverity severity) const {
    const auto *found =
        std::find(allProfanitySeverities.begin(), allProfanitySeverities.end(), severity);
    // A severity absent from the list gives the one-past-the-end position, an id no button has, so
    // the result is null.
    return m_severity->button(int(found - allProfanitySeverities.begin()));
}

ProfanitySeverity ProfanityWordEditView::severity() const {
    const int checked = m_severity->checkedId();
    // With nothing checked (-1) or an unknown id, the draft's own severity is used.
    if (checked < 0 || checked >= int(allProfanitySeverities.size()))
        return m_draft.severity;
    return allProfanitySeverities[std::size_t(checked)];
}

void ProfanityWordEditView::save() {
    try {
        if (m_draft.entryID)
            m_list.update(*m_draft.entryID, m_word->text(), severity());
        else
            m_list.add(m_word->text(), severity());
    } catch (const ProfanityWordsList::ValidationError &error) {
        // The list refused the word: the reason is shown and accept() is skipped.
        m_error->setText(error.message());
        m_error->setVisible(true);
        return;
    }
    accept();
}
