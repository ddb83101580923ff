#pragma once

#include "ProfanityEntry.h"

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QUuid>
#include <optional>

class ProfanityWordEditView;
struct WordDraft;
class ProfanityWordsList;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// The sheet in which the host reviews the profanity word list: search, sort, a severity
// per word, add, edit and remove. Every change goes straight to the list, which saves
// it; closing asks nothing.
class ProfanityWordsListView : public QDialog {
    Q_OBJECT
public:
    enum class SortOrder { severeFirst, mildFirst, alphabetical };
    static QString label(SortOrder order);

    explicit ProfanityWordsListView(ProfanityWordsList &list, QWidget *parent = nullptr);

    // The entries that match the search, in the order: the table's rows.
    static QList<ProfanityEntry> rows(const QList<ProfanityEntry> &entries, const QString &search,
                                      SortOrder order);
    QList<ProfanityEntry> rows() const;
    std::optional<ProfanityEntry> selected() const;
    std::optional<QUuid> selection() const { return m_selection; }

    QPushButton *doneButton() const { return m_done; }
    QLineEdit *searchField() const { return m_search; }
    QComboBox *sortPicker() const { return m_sort; }
    QTableWidget *table() const { return m_table; }
    // The severity picker of a table row.
    QComboBox *severityPicker(int row) const;
    QPushButton *addButton() const { return m_add; }
    QPushButton *editButton() const { return m_edit; }
    QPushButton *removeButton() const { return m_remove; }
    QLabel *countLabel() const { return m_count; }
    // The open add or edit sheet, if any.
    ProfanityWordEditView *editSheet() const;

private:
    void rebuild();
    void syncButtons();
    void present(const WordDraft &draft);
    void removeSelected();

    ProfanityWordsList &m_list;
    std::optional<QUuid> m_selection;
    QList<ProfanityEntry> m_rows;
    bool m_rebuilding = false;
    QPushButton *m_done = nullptr;
    QLineEdit *m_search = nullptr;
    QComboBox *m_sort = nullptr;
    QTableWidget *m_table = nullptr;
    QPushButton *m_add = nullptr;
    QPushButton *m_edit = nullptr;
    QPushButton *m_remove = nullptr;
    QLabel *m_count = nullptr;
    QPointer<ProfanityWordEditView> m_sheet;
};
