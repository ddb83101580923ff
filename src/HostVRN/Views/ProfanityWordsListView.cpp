/*
 * A dialog that lists every profanity word, with a search field, a sort picker and a severity
 * picker on each row, plus Add, Edit and Remove. rebuild() redraws the whole table from the list
 * whenever the list, the search text or the sort changes. The selection is kept as an entry ID,
 * not a row, so it lasts through re-sorting and filtering. Add and Edit open ProfanityWordEditView
 * as a window-modal sheet that writes to the list itself, and the list's change signal then
 * rebuilds this table.
 */
#include "ProfanityWordsListView.h"

#include "Models/ProfanityWordsList.h"
#include "Views/OnAir.h"
#include "Views/ProfanityWordEditView.h"
#include "Views/ViewStyle.h"

#include <QCollator>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The order here is the sort picker's item order: the picker's index is read back as a position in
// this array.
constexpr std::array<ProfanityWordsListView::SortOrder, 3> sortOrders{
    ProfanityWordsListView::SortOrder::severeFirst, ProfanityWordsListView::SortOrder::mildFirst,
    ProfanityWordsListView::SortOrder::alphabetical};

} // namespace

QString ProfanityWordsListView::label(SortOrder order) {
    switch (order) {
    case SortOrder::severeFirst:
        return QStringLiteral("Severe first");
    case SortOrder::mildFirst:
        return QStringLiteral("Very Mild first");
    case SortOrder::alphabetical:
        return QStringLiteral("Word A–Z");
    }
    // Reached only for a value outside the three orders, which gets an empty label.
    return {};
}

ProfanityWordsListView::ProfanityWordsListView(ProfanityWordsList &list, QWidget *parent)
    : QDialog(parent), m_list(list) {
    setWindowTitle(QStringLiteral("Profanity Words List"));
    setFixedSize(620, 520);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    auto *header = new QHBoxLayout;
    auto *title = ViewStyle::label(windowTitle(), ViewStyle::Text::title2, this);
    ViewStyle::setStyle(title, ViewStyle::Text::title2, true);
    header->addWidget(title);
    header->addStretch(1);
    m_done = new QPushButton(QStringLiteral("Done"), this);
    m_done->setAutoDefault(false);
    // Done closes by reject(): every change is already written to the list, so there is nothing
    // left to keep.
    connect(m_done, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(m_done);
    column->addLayout(header);

    auto *searchRow = new QHBoxLayout;
    m_search = new QLineEdit(this);
    m_search->setPlaceholderText(QStringLiteral("Search words"));
    m_search->setAccessibleName(QStringLiteral("Search words"));
    m_search->setClearButtonEnabled(true);
    // Each keystroke refilters and rebuilds the whole table.
    connect(m_search, &QLineEdit::textChanged, this, &ProfanityWordsListView::rebuild);
    searchRow->addWidget(m_search, 1);
    auto *sortTitle = new QLabel(QStringLiteral("Sort by"), this);
    searchRow->addWidget(sortTitle);
    m_sort = new QComboBox(this);
    sortTitle->setBuddy(m_sort);
    m_sort->setAccessibleName(QStringLiteral("Sort by"));
    for (SortOrder order : sortOrders)
        m_sort->addItem(label(order));
    m_sort->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_sort, &QComboBox::currentIndexChanged, this, &ProfanityWordsListView::rebuild);
    searchRow->addWidget(m_sort);
    column->addLayout(searchRow);

    m_table = new QTableWidget(0, 2, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Word"), QStringLiteral("Severity")});
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    m_table->horizontalHeader()->resizeSection(1, 150);
    m_table->horizontalHeader()->setSectionsClickable(false);
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_table->verticalHeader()->hide();
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setContextMenuPolicy(Qt::NoContextMenu);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] {
        // clearSelection() and setRowCount() inside rebuild() fire this signal; ignoring them
        // keeps m_selection from being wiped before rebuild() reselects its row.
        if (m_rebuilding)
            return;
        const QList<QTableWidgetItem *> items = m_table->selectedItems();
        if (!items.isEmpty())
            m_selection = m_rows.value(items.first()->row()).id;
        else
            m_selection.reset();
        syncButtons();
    });
    column->addWidget(m_table, 1);

    auto *buttons = new QHBoxLayout;
    m_add = new QPushButton(QIcon::fromTheme(QStringLiteral("list-add")),
                            QStringLiteral("Add Word"), this);
    m_add->setAutoDefault(false);
    connect(m_add, &QPushButton::clicked, this, [this] { present(WordDraft::adding()); });
    buttons->addWidget(m_add);
    m_edit = new QPushButton(QStringLiteral("Edit Word"), this);
    m_edit->setAutoDefault(false);
    connect(m_edit, &QPushButton::clicked, this, [this] {
        if (const auto entry = selected())
            present(WordDraft::editing(*entry));
    });
    buttons->addWidget(m_edit);
    m_remove = new QPushButton(QStringLiteral("Remove Word"), this);
    OnAir::declareAct(m_remove); // the word is no longer bleeped
    m_remove->setAutoDefault(false);
    connect(m_remove, &QPushButton::clicked, this, &ProfanityWordsListView::removeSelected);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    m_count = ViewStyle::label(QString(), ViewStyle::Text::body, this);
    ViewStyle::makeSecondary(m_count);
    buttons->addWidget(m_count);
    column->addLayout(buttons);

    auto *note = ViewStyle::label(
        QStringLiteral("Changes save automatically. Only the types selected in Delay & "
                       "Transcribe are filtered when Profanity Auto Filter is enabled."),
        ViewStyle::Text::caption, this);
    note->setWordWrap(true);
    ViewStyle::makeSecondary(note);
    column->addWidget(note);

    // Changes made from a sheet or from anywhere else reach this table through the list's signal.
    connect(&m_list, &ProfanityWordsList::entriesChanged, this, &ProfanityWordsListView::rebuild);
    rebuild();
}

QList<ProfanityEntry> ProfanityWordsListView::rows(const QList<ProfanityEntry> &entries,
                                                   const QString &search, SortOrder order) {
    const QLocale locale;
    const QString needle = locale.toLower(search);
    QList<ProfanityEntry> kept;
    for (const ProfanityEntry &entry : entries) {
        // Matching is a lowercase substring test in the current locale: "ar" keeps "Bar" and
        // "CARD". An empty search keeps every entry.
        if (search.isEmpty() || locale.toLower(entry.word).contains(needle))
            kept.append(entry);
    }
    QCollator collator(locale);
    // Numeric mode orders "word2" before "word10"; case is ignored.
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Stable, so entries that compare equal keep the list's order.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const ProfanityEntry &a, const ProfanityEntry &b) {
                         // Unless the sort is alphabetical, severity decides first: mildFirst puts
                         // the lower raw value first and severeFirst the higher. Ties, and the
                         // alphabetical order, fall to the word.
                         if (order != SortOrder::alphabetical && a.severity != b.severity) {
                             const bool lower = rawValue(a.severity) < rawValue(b.severity);
                             return order == SortOrder::mildFirst ? lower : !lower;
                         }
                         return collator.compare(a.word, b.word) < 0;
                     });
    return kept;
}

QList<ProfanityEntry> ProfanityWordsListView::rows() const {
    return rows(m_list.entries(), m_search->text(), sortOrders[size_t(m_sort->currentIndex())]);
}

std::optional<ProfanityEntry> ProfanityWordsListView::selected() const {
    if (!m_selection)
        return std::nullopt;
    // Looks the ID up in the whole list, not in the shown rows. A selection hidden by the search
    // still counts, and an ID the list no longer holds gives nothing.
    for (const ProfanityEntry &entry : m_list.entries()) {
        if (entry.id == *m_selection)
            return entry;
    }
    return std::nullopt;
}

QComboBox *ProfanityWordsListView::severityPicker(int row) const {
    return qobject_cast<QComboBox *>(m_table->cellWidget(row, 1));
}

void ProfanityWordsListView::rebuild() {
    m_rebuilding = true;
    m_rows = rows();
    m_table->clearSelection();
    // Every row is made anew, with fresh items and a fresh picker each time.
    m_table->setRowCount(int(m_rows.size()));
    for (int row = 0; row < int(m_rows.size()); ++row) {
        const ProfanityEntry &entry = m_rows[row];
        auto *word = new QTableWidgetItem(entry.word);
        m_table->setItem(row, 0, word);
        m_table->setItem(row, 1, new QTableWidgetItem);
        auto *picker = new QComboBox;
        for (ProfanitySeverity severity : allProfanitySeverities)
            picker->addItem(::label(severity), rawValue(severity));
        // Setting the index from code does not emit activated, so filling the table writes nothing
        // back to the list.
        picker->setCurrentIndex(picker->findData(rawValue(entry.severity)));
        picker->setAccessibleName(QStringLiteral("Severity for ") + entry.word);
        // A severity decides whether the word is bleeped: a wheel turn over the column
        // scrolls the list instead.
        OnAir::declare(picker);
        // The entry's ID is captured rather than the row, which a later search or sort would
        // change.
        connect(picker, &QComboBox::activated, this, [this, picker, id = entry.id](int index) {
            const auto severity = profanitySeverityFromRawValue(picker->itemData(index).toInt());
            // A data value that maps to no severity is ignored.
            if (severity)
                m_list.setSeverity(*severity, id);
        });
        m_table->setCellWidget(row, 1, picker);
        // Reselects the remembered entry if it is among the shown rows.
        if (m_selection && entry.id == *m_selection)
            m_table->selectRow(row);
    }
    m_rebuilding = false;
    // The count is of the whole list, not of the rows the search leaves.
    m_count->setText(QStringLiteral("%1 words").arg(m_list.entries().size()));
    syncButtons();
}

void ProfanityWordsListView::syncButtons() {
    // Both buttons follow selected(), so they stay enabled for a selected word that the search
    // hides.
    const bool hasSelection = selected().has_value();
    m_edit->setEnabled(hasSelection);
    m_remove->setEnabled(hasSelection);
}

void ProfanityWordsListView::present(const WordDraft &draft) {
    // While m_sheet is set, a further Add or Edit is ignored.
    if (m_sheet)
        return;
    m_sheet = new ProfanityWordEditView(m_list, draft, this);
    m_sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal: only this dialog is blocked while the sheet is open, and the sheet deletes
    // itself on close.
    m_sheet->setWindowModality(Qt::WindowModal);
    m_sheet->open();
}

void ProfanityWordsListView::removeSelected() {
    if (!m_selection)
        return;
    const QUuid id = *m_selection;
    // The selection is cleared before removing, so the rebuild that follows has no row to reselect
    // and the buttons disable.
    m_selection.reset();
    m_list.remove(id);
    rebuild();
}

ProfanityWordEditView *ProfanityWordsListView::editSheet() const {
    return m_sheet;
}
