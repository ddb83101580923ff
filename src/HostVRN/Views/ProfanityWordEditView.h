#pragma once

#include "ProfanityEntry.h"

#include <QDialog>
#include <QUuid>
#include <optional>

class ProfanityWordsList;
class QAbstractButton;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;

// The word a sheet starts from: a new one to add, or a copy of the entry to edit.
struct WordDraft {
    QUuid id;                     // new for every draft
    std::optional<QUuid> entryID; // the entry being edited; none when adding
    QString word;
    ProfanitySeverity severity = ProfanitySeverity::mild;

    static WordDraft adding();
    static WordDraft editing(const ProfanityEntry &entry);
};

// Adds a profanity word, or edits a listed one, with its severity. The list checks and
// normalises the word; a refused word keeps the sheet open with the reason.
class ProfanityWordEditView : public QDialog {
    Q_OBJECT
public:
    ProfanityWordEditView(ProfanityWordsList &list, WordDraft draft, QWidget *parent = nullptr);

    const WordDraft &draft() const { return m_draft; }
    QLabel *titleLabel() const { return m_title; }
    QLineEdit *wordField() const { return m_word; }
    QAbstractButton *severityButton(ProfanitySeverity severity) const;
    ProfanitySeverity severity() const;
    QLabel *errorLabel() const { return m_error; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *saveButton() const { return m_save; }

    void save();

private:
    ProfanityWordsList &m_list;
    WordDraft m_draft;
    QLabel *m_title = nullptr;
    QLineEdit *m_word = nullptr;
    QButtonGroup *m_severity = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
};
