/*
 * Tests the profanity word list view and its add/edit sheet against a ProfanityWordsList stored in
 * in-memory user defaults. The static rows function is checked on its own for search filtering and
 * the three sort orders. The fixture resets the list to three known words before each test. The
 * tests then drive the live view through selection, severity pickers, search, Remove, sort and the
 * edit sheet, and assert both the widgets' text and what the list stores. Rows are looked up by
 * word rather than by position, because every sort or edit can move them.
 */
#include "Models/ProfanityWordsList.h"
#include "Platform/Settings/UserDefaults.h"
#include "StrayGestures.h"
#include "Views/ProfanityWordEditView.h"
#include "Views/ProfanityWordsListView.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using Order = ProfanityWordsListView::SortOrder;
using Severity = ProfanitySeverity;

// Reduces entries to their words in order, so expectations check content and order but ignore ids
// and severities.
QStringList words(const QList<ProfanityEntry> &entries) {
    QStringList out;
    for (const ProfanityEntry &entry : entries)
        out << entry.word;
    return out;
}

TEST(ProfanityWordsListViewTest, RowsSearchAndOrder) {
    // Two severe, two mild and one very mild word; "a2" and "a10" show whether digits compare by
    // number or by character.
    const QList<ProfanityEntry> entries = {
        {QUuid::createUuid(), "a10", Severity::mild},
        {QUuid::createUuid(), "zed", Severity::severe},
        {QUuid::createUuid(), "a2", Severity::mild},
        {QUuid::createUuid(), "bee", Severity::veryMild},
        {QUuid::createUuid(), "ant", Severity::severe},
    };
    // Each case pairs a search text and a sort order with the words expected, in order.
    const struct {
        const char *search;
        Order order;
        QStringList expected;
    } cases[] = {
        {"", Order::severeFirst, {"ant", "zed", "a2", "a10", "bee"}},
        {"", Order::mildFirst, {"bee", "a2", "a10", "ant", "zed"}},
        {"", Order::alphabetical, {"a2", "a10", "ant", "bee", "zed"}},
        {"A", Order::alphabetical, {"a2", "a10", "ant"}},
        {" ", Order::alphabetical, {}},
        {"E", Order::severeFirst, {"zed", "bee"}},
    };
    for (const auto &c : cases) {
        // Labels any failure with the search text, so the case that failed can be told apart.
        SCOPED_TRACE(c.search);
        EXPECT_EQ(words(ProfanityWordsListView::rows(entries, c.search, c.order)), c.expected);
    }
    // The display text of a sort order, which the sort picker also shows.
    EXPECT_EQ(ProfanityWordsListView::label(Order::alphabetical), "Word A–Z");
}

// Gives each test a list holding exactly alpha (mild), bravo (severe) and charlie (very mild), in
// that insertion order.
class ProfanityWordsViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Iterates a copy, because remove changes the list it would otherwise be walking.
        for (const ProfanityEntry &entry : QList<ProfanityEntry>(list.entries()))
            list.remove(entry.id);
        list.add("alpha", Severity::mild);
        list.add("bravo", Severity::severe);
        list.add("charlie", Severity::veryMild);
    }
    // Index of the word among the displayed rows, or -1 when the search or sort hides it.
    int rowOf(ProfanityWordsListView &view, const QString &word) {
        return int(words(view.rows()).indexOf(word));
    }
    void select(ProfanityWordsListView &view, const QString &word) {
        view.table()->selectRow(rowOf(view, word));
    }

    // Declared before the list, so the defaults are built first and outlive the list that refers
    // to them.
    std::unique_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    ProfanityWordsList list{*defaults};
};

TEST_F(ProfanityWordsViewsTest, SelectionSeverityAndRemove) {
    ProfanityWordsListView view(list);
    view.show();
    EXPECT_EQ(view.countLabel()->text(), "3 words");
    // The default order is severe first: bravo, then alpha (mild), then charlie (very mild).
    EXPECT_EQ(words(view.rows()), QStringList({"bravo", "alpha", "charlie"}));
    // With nothing selected, Edit and Remove stay off.
    EXPECT_FALSE(view.editButton()->isEnabled());
    EXPECT_FALSE(view.removeButton()->isEnabled());
    // Each row's picker carries an accessible name with its word.
    EXPECT_EQ(view.severityPicker(0)->accessibleName(), "Severity for bravo");

    select(view, "charlie");
    EXPECT_TRUE(view.editButton()->isEnabled());
    // A new severity moves the row to its group at once; the selection stays on it.
    QComboBox *picker = view.severityPicker(rowOf(view, "charlie"));
    // Finds the entry by its text, so the test does not depend on the order of the picker's items.
    const int severe = picker->findText("Severe");
    picker->setCurrentIndex(severe);
    // setCurrentIndex does not emit activated, which only a user's choice sends, so it is emitted
    // by hand to act as one.
    emit picker->activated(severe);
    // Charlie, now severe, joins bravo's group and sorts after it alphabetically.
    EXPECT_EQ(words(view.rows()), QStringList({"bravo", "charlie", "alpha"}));
    EXPECT_EQ(view.selected()->word, "charlie");
    EXPECT_EQ(view.table()->selectedItems().first()->text(), "charlie");

    // Searching hides the selected row, yet Edit and Remove still act on it.
    QTest::keyClicks(view.searchField(), "BR");
    EXPECT_EQ(words(view.rows()), QStringList{"bravo"});
    // The count reflects the whole list, not the rows the search leaves.
    EXPECT_EQ(view.countLabel()->text(), "3 words");
    EXPECT_TRUE(view.removeButton()->isEnabled());
    QTest::mouseClick(view.removeButton(), Qt::LeftButton);
    // Remove deleted the hidden charlie, not the shown bravo.
    EXPECT_EQ(words(list.entries()), QStringList({"alpha", "bravo"}));
    EXPECT_FALSE(view.selection().has_value());
    EXPECT_FALSE(view.editButton()->isEnabled());
    EXPECT_EQ(view.countLabel()->text(), "2 words");

    // Removing through the list itself, without the view, still updates the count, so the view
    // follows changes to the list.
    list.remove(list.entries().first().id);
    EXPECT_EQ(view.countLabel()->text(), "1 words");

    // Index 2 is the third sort order.
    view.sortPicker()->setCurrentIndex(2);
    EXPECT_EQ(view.sortPicker()->currentText(), "Word A–Z");
    QTest::keyClick(&view, Qt::Key_Escape);
    EXPECT_FALSE(view.isVisible());
}

// A severity decides whether its word is bleeped: the keys and wheel turns that would move
// a closed picker save nothing and leave the rows in place, and a turn over the Severity
// column scrolls the list.
TEST_F(ProfanityWordsViewsTest, StrayGesturesOnASeveritySaveNothing) {
    // Forty extra mild words make the table taller than its viewport; the padding gives word00 to
    // word39.
    for (int i = 0; i < 40; ++i)
        list.add(QStringLiteral("word%1").arg(i, 2, 10, QLatin1Char('0')), Severity::mild);
    ProfanityWordsListView view(list);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // Captures each stored word with its severity, so any write that a gesture made shows up as a
    // difference.
    const auto saved = [&] {
        QStringList out;
        for (const ProfanityEntry &entry : list.entries())
            out << entry.word + QLatin1Char(' ') + label(entry.severity);
        return out;
    };
    const QStringList before = saved();
    // Display order before any gesture, so a moved row is caught.
    const QStringList rows = words(view.rows());
    const struct {
        const char *what;
        Qt::Key key;
        int wheel; // a turn instead of the key
    } cases[] = {
        {"Up", Qt::Key_Up, 0},
        {"Down", Qt::Key_Down, 0},
        {"Home", Qt::Key_Home, 0},
        {"End", Qt::Key_End, 0},
        {"Page Up", Qt::Key_PageUp, 0},
        {"Page Down", Qt::Key_PageDown, 0},
        {"typed v", Qt::Key_V, 0},
        {"typed s", Qt::Key_S, 0},
        {"typed m", Qt::Key_M, 0},
        {"wheel down", Qt::Key_unknown, -120},
        {"wheel up", Qt::Key_unknown, 120},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A mild word: every direction has another severity to move to.
        QComboBox *picker = view.severityPicker(rowOf(view, "alpha"));
        ASSERT_TRUE(picker);
        // Focus sends each key to the picker, as a user's key would be.
        picker->setFocus();
        if (c.wheel)
            turnWheel(picker, c.wheel);
        else
            QTest::keyClick(picker, c.key);
        // Lets queued handlers run before the checks, so a delayed save would still be caught.
        QCoreApplication::processEvents();
        EXPECT_EQ(saved(), before);
        EXPECT_EQ(words(view.rows()), rows);
        EXPECT_EQ(view.severityPicker(rowOf(view, "alpha"))->currentText(), "Mild");
    }

    QScrollBar *scroll = view.table()->verticalScrollBar();
    // Confirms the rows overflow, otherwise the scroll check below would prove nothing.
    ASSERT_GT(scroll->maximum(), 0);
    scroll->setValue(0);
    // A negative delta of one notch turns the wheel down over a picker that is not open.
    turnWheel(view.severityPicker(rowOf(view, "alpha")), -120);
    QCoreApplication::processEvents();
    // The table scrolled instead of the picker changing, and nothing was saved.
    EXPECT_GT(scroll->value(), 0);
    EXPECT_EQ(saved(), before);
}

TEST_F(ProfanityWordsViewsTest, AddWithReturnSavesOnce) {
    ProfanityWordsListView view(list);
    view.show();
    QTest::mouseClick(view.addButton(), Qt::LeftButton);
    ProfanityWordEditView *sheet = view.editSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleLabel()->text(), "Add Profanity Word");
    // A new word starts at mild.
    EXPECT_TRUE(sheet->severityButton(Severity::mild)->isChecked());
    // Surrounding spaces, a capital and punctuation are typed; the word stored is "delta".
    QTest::keyClicks(sheet->wordField(), "  Del-ta'  ");
    QTest::keyClick(sheet->wordField(), Qt::Key_Return);
    // Return saved exactly one new entry, appended after the existing three.
    EXPECT_EQ(words(list.entries()), QStringList({"alpha", "bravo", "charlie", "delta"}));
    EXPECT_EQ(list.entries().last().severity, Severity::mild);
    // The sheet is cleared only once queued events have run.
    QCoreApplication::processEvents();
    EXPECT_EQ(view.editSheet(), nullptr);
    EXPECT_EQ(view.countLabel()->text(), "4 words");
}

TEST_F(ProfanityWordsViewsTest, RefusedWordsKeepTheSheetOpen) {
    const struct {
        const char *typed;
        const char *error;
    } cases[] = {
        {"two words", "Enter a single word containing letters or numbers."},
        {"?!", "Enter a single word containing letters or numbers."},
        {"ALPHA", "That word is already in the list."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        // The sheet is built directly on the list, without the list view.
        ProfanityWordEditView sheet(list, WordDraft::adding());
        sheet.show();
        QTest::keyClicks(sheet.wordField(), c.typed);
        QTest::mouseClick(sheet.saveButton(), Qt::LeftButton);
        EXPECT_TRUE(sheet.isVisible());
        EXPECT_EQ(sheet.errorLabel()->text(), c.error);
        // A refused word stays in the field as typed, so the user can correct it.
        EXPECT_EQ(sheet.wordField()->text(), c.typed);
        QTest::keyClick(&sheet, Qt::Key_Escape);
        EXPECT_FALSE(sheet.isVisible());
        // Escape closes the sheet and nothing reaches the list.
        EXPECT_EQ(list.entries().size(), 3);
    }
}

TEST_F(ProfanityWordsViewsTest, EditKeepsPlaceAndRefusesAnotherEntrysWord) {
    ProfanityWordsListView view(list);
    view.show();
    select(view, "alpha");
    QTest::mouseClick(view.editButton(), Qt::LeftButton);
    ProfanityWordEditView *sheet = view.editSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->titleLabel()->text(), "Edit Profanity Word");
    EXPECT_EQ(sheet->wordField()->text(), "alpha");
    // Another entry's word, differing only in case, is refused while editing.
    sheet->wordField()->setText("Bravo");
    sheet->save();
    EXPECT_EQ(sheet->errorLabel()->text(), "That word is already in the list.");

    // Unchanged word with a new severity: a valid edit, in place, same id.
    const QUuid id = list.entries().first().id;
    sheet->wordField()->setText("alpha");
    sheet->severityButton(Severity::severe)->click();
    sheet->save();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.editSheet(), nullptr);
    EXPECT_EQ(list.entries().first().id, id);
    EXPECT_EQ(list.entries().first().severity, Severity::severe);
    // The selection follows the edited entry.
    EXPECT_EQ(view.selected()->word, "alpha");
}

// Every severity is stored as chosen, on add and on edit, whether saved by the button or
// by Return in the word field.
TEST_F(ProfanityWordsViewsTest, EverySeverityIsSavedAsChosen) {
    const struct {
        Severity chosen;
        Severity other; // checked first, so the choice is a real change
        bool editing;
        bool byReturn;
    } cases[] = {
        {Severity::veryMild, Severity::severe, false, false},
        {Severity::veryMild, Severity::severe, false, true},
        {Severity::veryMild, Severity::mild, true, false},
        {Severity::veryMild, Severity::severe, true, true},
        {Severity::mild, Severity::veryMild, false, true},
        {Severity::mild, Severity::severe, true, false},
        {Severity::severe, Severity::veryMild, false, false},
        {Severity::severe, Severity::mild, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << label(c.chosen).toStdString() << " editing " << c.editing
                                        << " return " << c.byReturn);
        // Resets the list each case, so delta can be added again and alpha starts mild.
        SetUp();
        const ProfanityEntry &alpha = list.entries().first();
        // An editing draft starts from alpha's own severity; an adding draft starts at mild.
        ProfanityWordEditView sheet(list,
                                    c.editing ? WordDraft::editing(alpha) : WordDraft::adding());
        sheet.show();
        if (!c.editing)
            QTest::keyClicks(sheet.wordField(), "delta");
        // Clicking another severity first makes the click on the chosen one a real change even
        // when it equals the starting value.
        QTest::mouseClick(sheet.severityButton(c.other), Qt::LeftButton);
        QTest::mouseClick(sheet.severityButton(c.chosen), Qt::LeftButton);
        EXPECT_TRUE(sheet.severityButton(c.chosen)->isChecked());
        EXPECT_EQ(sheet.severity(), c.chosen);
        if (c.byReturn)
            QTest::keyClick(sheet.wordField(), Qt::Key_Return);
        else
            QTest::mouseClick(sheet.saveButton(), Qt::LeftButton);
        EXPECT_FALSE(sheet.isVisible());
        // Edits keep the word alpha; adds store delta.
        const QString word = c.editing ? QStringLiteral("alpha") : QStringLiteral("delta");
        const auto stored = std::find_if(list.entries().begin(), list.entries().end(),
                                         [&](const ProfanityEntry &e) { return e.word == word; });
        ASSERT_NE(stored, list.entries().end());
        EXPECT_EQ(stored->severity, c.chosen);
    }
}

} // namespace
