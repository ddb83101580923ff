/*
 * Checks UserDefaults over a JSON file backend and in memory. Typed values written through one
 * instance must be read back by a fresh instance on the same file, and a value read as the wrong
 * type comes back empty. Every set or remove rewrites the file and emits valueChanged. A file that
 * is corrupt, too large or not a regular file is moved to a set-aside path, the store starts
 * empty, and later writes create a new file in its place.
 */
#include "Platform/Settings/UserDefaults.h"

#include "Platform/Settings/SettingsBackend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Each call opens a separate store on the path, so reads through it see only what reached the
// file.
std::unique_ptr<UserDefaults> openFile(const QString &path) {
    return std::make_unique<UserDefaults>(std::make_unique<JsonFileSettingsBackend>(path));
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// An unreadable path yields empty bytes, which none of the expected contents equal.
QByteArray contents(const QFileInfo &info) {
    QFile file(info.filePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Every kind written, read back after a reopen of the file, with each type kept apart.
TEST(UserDefaults, TypesSurviveTheFileAndStayApart) {
    QTemporaryDir dir;
    // The subfolder does not exist yet, so the store has to create it before the reopen below can
    // find any values.
    const QString path = dir.filePath("Varnow/HostVRN.json");
    {
        // This store is destroyed at the closing brace, before the second one opens the file.
        auto defaults = openFile(path);
        defaults->setBoolean("b", false);
        defaults->setNumber("n", 0.25);
        defaults->setInteger("i", Q_INT64_C(9007199254740993)); // beyond double precision
        defaults->setString("s", "true");
        // The seven bytes include a NUL and a byte that is not valid text, which must both survive
        // the file.
        defaults->setData("d", QByteArray("\x00\xff text", 7));
        defaults->setStringArray("a", {"x", "", "z"});
        defaults->setDictionary("m", {{"name", "Mic"},
                                      {"gain", 1.5},
                                      {"count", 3},
                                      {"on", true},
                                      {"raw", QByteArray("ab")},
                                      {"inner", QVariantMap{{"k", "v"}}}});
    }
    auto defaults = openFile(path);
    EXPECT_EQ(defaults->boolean("b"), false);
    EXPECT_EQ(defaults->number("n"), 0.25);
    EXPECT_EQ(defaults->integer("i"), Q_INT64_C(9007199254740993));
    EXPECT_EQ(defaults->string("s"), QString("true"));
    EXPECT_EQ(defaults->data("d"), QByteArray("\x00\xff text", 7));
    EXPECT_EQ(defaults->stringArray("a"), QStringList({"x", "", "z"}));
    const QVariantMap map = defaults->dictionary("m").value();
    EXPECT_EQ(map.value("name").toString(), "Mic");
    EXPECT_EQ(map.value("gain").toDouble(), 1.5);
    EXPECT_EQ(map.value("count").toLongLong(), 3);
    // The flag inside the dictionary must come back as a bool, not as a number.
    EXPECT_EQ(map.value("on").typeId(), QMetaType::Bool);
    EXPECT_EQ(map.value("raw").toByteArray(), QByteArray("ab"));
    EXPECT_EQ(map.value("inner").toMap().value("k").toString(), "v");

    // A value of another type reads as missing.
    EXPECT_FALSE(defaults->boolean("s"));
    EXPECT_FALSE(defaults->string("d"));
    EXPECT_FALSE(defaults->data("s"));
    EXPECT_FALSE(defaults->dictionary("d"));
    EXPECT_FALSE(defaults->data("m"));
    EXPECT_FALSE(defaults->number("b"));
    EXPECT_FALSE(defaults->integer("n")); // not whole
    // Read as a number, 2^53 + 1 rounds to the nearest double, which is 2^53.
    EXPECT_EQ(defaults->number("i"), 9007199254740992.0);
    EXPECT_FALSE(defaults->stringArray("m"));
    EXPECT_FALSE(defaults->string("missing"));
    EXPECT_TRUE(defaults->contains("b"));
    EXPECT_FALSE(defaults->contains("missing"));
}

TEST(UserDefaults, EverySetAndRemoveWritesAndSignals) {
    QTemporaryDir dir;
    const QString path = dir.filePath("HostVRN.json");
    auto defaults = openFile(path);
    QSignalSpy spy(defaults.get(), &UserDefaults::valueChanged);
    defaults->setInteger("k", 1);
    defaults->setInteger("k", 1); // unchanged: still written and signalled
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(openFile(path)->integer("k"), 1);

    defaults->remove("k");
    EXPECT_EQ(spy.count(), 3);
    // The signal's first argument is the key that changed.
    EXPECT_EQ(spy.last().at(0).toString(), "k");
    EXPECT_FALSE(openFile(path)->contains("k"));

    defaults->setNumber("n", std::numeric_limits<double>::quiet_NaN()); // refused, not stored
    EXPECT_FALSE(defaults->contains("n"));
}

// A corrupt file, or anything but a regular file of sane size, is set aside, never
// overwritten or read without end, and the store starts empty.
TEST(UserDefaults, CorruptFileIsKeptAsideAndStoreStartsEmpty) {
    // 16 MiB of padding plus the JSON around it puts the file just over 16 MiB.
    const QByteArray tooLarge =
        "{\"a\": true, \"pad\": \"" + QByteArray(16 * 1024 * 1024, 'x') + "\"}";
    // Each case puts something bad at the store's path and says how to recognise it once it has
    // been moved aside.
    const struct {
        const char *name;
        std::function<void(const QString &)> make;
        std::function<bool(const QFileInfo &)> keptAside;
    } cases[] = {
        {"cut short", [](const QString &path) { writeFile(path, "{\"a\": tru"); },
         [](const QFileInfo &aside) { return contents(aside) == "{\"a\": tru"; }},
        {"not an object", [](const QString &path) { writeFile(path, "[1, 2]"); },
         [](const QFileInfo &aside) { return contents(aside) == "[1, 2]"; }},
        {"not text", [](const QString &path) { writeFile(path, "\xff\xfe garbage"); },
         [](const QFileInfo &aside) { return contents(aside) == "\xff\xfe garbage"; }},
        {"larger than 16 MiB", [&](const QString &path) { writeFile(path, tooLarge); },
         [&](const QFileInfo &aside) { return aside.size() == tooLarge.size(); }},
        {"FIFO",
         [](const QString &path) {
             // Opening a FIFO for reading waits for a writer, so the store must set it aside
             // without reading it.
             ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         },
         [](const QFileInfo &aside) {
             struct stat status {};
             return stat(QFile::encodeName(aside.filePath()).constData(), &status) == 0 &&
                    S_ISFIFO(status.st_mode);
         }},
        {"folder", [](const QString &path) { ASSERT_TRUE(QDir().mkdir(path)); },
         [](const QFileInfo &aside) { return aside.isDir(); }},
        {"link to an endless device",
         [](const QString &path) { ASSERT_TRUE(QFile::link("/dev/zero", path)); },
         [](const QFileInfo &aside) {
             // The link itself is set aside and still points at /dev/zero, whose reads never end.
             return aside.symLinkTarget() == QStringLiteral("/dev/zero");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("HostVRN.json");
        c.make(path);
        // The raw pointer is taken before ownership moves into UserDefaults, so setAsidePath can
        // still be read afterwards.
        auto backend = std::make_unique<JsonFileSettingsBackend>(path);
        auto *raw = backend.get();
        UserDefaults defaults(std::move(backend));
        EXPECT_FALSE(defaults.contains("a"));
        ASSERT_FALSE(raw->setAsidePath().isEmpty());
        EXPECT_TRUE(c.keptAside(QFileInfo(raw->setAsidePath())));

        // Writing after the set-aside must produce a new, readable file at the original path.
        defaults.setBoolean("a", true);
        EXPECT_EQ(openFile(path)->boolean("a"), true);
    }
}

// The in-memory store keeps types apart as the file store does, so bytes set as data do not read
// as a string.
TEST(UserDefaults, InMemoryStoreIsTyped) {
    auto defaults = UserDefaults::inMemory();
    defaults->setData("x", "abc");
    EXPECT_EQ(defaults->data("x"), QByteArray("abc"));
    EXPECT_FALSE(defaults->string("x"));
}
