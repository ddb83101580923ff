/*
 * Tests SpeechModelInstaller against a local QHttpServer that serves a tar archive built with
 * libarchive. Each source takes its size and SHA-256 from the served bytes, so changing one field
 * in a case makes just that check fail. The fixture gives every test a temporary root with a
 * models folder, and installError runs one install through await, turning a SpeechError into its
 * message. The tests cover installing once, replacing damaged or outdated installs, refusing bad
 * downloads and archives without leaving files, the wording of download errors, cancellation, and
 * clearing leftovers of an interrupted install.
 */
#include "Platform/Speech/SpeechModelInstaller.h"

#include "Platform/Speech/SpeechEngine.h"
#include "SpeechTestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

namespace {

// One archive member: makeArchive writes a folder when directory is set, otherwise a link when
// symlink is non-empty, otherwise a regular file holding data.
struct Entry {
    QString path;
    QByteArray data;
    QString symlink; // when set, a symbolic link to this target
    bool directory = false;
};

Entry fileEntry(const QString &path, const QByteArray &data) {
    return {path, data, {}, false};
}
Entry linkEntry(const QString &path, const QString &target) {
    return {path, {}, target, false};
}
Entry folderEntry(const QString &path) {
    return {path, {}, {}, true};
}

// The files every test source declares required; an archive without any of them is expected to be
// reported as lacking it.
const QStringList requiredFiles{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx",
                                "tokens.txt"};

// The order is folder, the four required files, the link, then the sound file; the missing-weights
// case keeps only the first three entries, so joiner and tokens are absent.
QList<Entry> completeModel() {
    QList<Entry> entries{folderEntry("model")};
    for (const QString &name : requiredFiles) {
        // Each file holds its own name plus weights, which lets a test compare contents exactly.
        entries.append(fileEntry("model/" + name, name.toUtf8() + " weights"));
    }
    // A link may name a file that comes later, as long as it only leads down.
    entries.append(linkEntry("model/first.wav", "test_wavs/0.wav"));
    entries.append(fileEntry("model/test_wavs/0.wav", "RIFF"));
    return entries;
}

// Writes a bzip2-compressed pax tar into a temporary folder and returns its bytes; the folder is
// removed when the function returns, after the read.
QByteArray makeArchive(const QList<Entry> &entries) {
    QTemporaryDir dir;
    const QString path = dir.filePath("a.tar.bz2");
    archive *writer = archive_write_new();
    archive_write_add_filter_bzip2(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_filename(writer, QFile::encodeName(path).constData());
    for (const Entry &e : entries) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.toUtf8().constData());
        if (e.directory) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (!e.symlink.isEmpty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.symlink.toUtf8().constData());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // The size goes into the header, so it has to match the bytes written after it.
            archive_entry_set_size(entry, e.data.size());
        }
        archive_write_header(writer, entry);
        // Folders and links carry no data, so only files write a body.
        if (!e.data.isEmpty()) {
            archive_write_data(writer, e.data.constData(), size_t(e.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing flushes the compressor and ends the archive; reading before this would give a
    // truncated file.
    archive_write_close(writer);
    archive_write_free(writer);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Hidden entries are included so the installer's dot-named temporaries count as leftovers; . and
// .. are not listed.
QStringList everythingIn(const QString &folder) {
    QStringList found;
    QDir dir(folder);
    for (const QFileInfo &info :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        found << info.fileName();
    }
    return found;
}

// Both routes count requests in hits, which tells whether an install downloaded; body is read at
// request time, so a test may change it between installs.
struct Server {
    QHttpServer http;
    QByteArray body;
    int hits = 0;
    quint16 port = 0;

    Server() {
        http.route("/model.tar.bz2", [this] {
            ++hits;
            return QHttpServerResponse("application/octet-stream", body);
        });
        http.route("/broken", [this] {
            ++hits;
            return QHttpServerResponse(QHttpServerResponder::StatusCode::InternalServerError);
        });
        // Without a port, listen picks a free one and returns it, or 0 on failure, which SetUp
        // turns into a fatal failure.
        port = http.listen(QHostAddress::LocalHost);
    }
    QUrl url(const QString &path = "/model.tar.bz2") const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
    }
};

// Size and hash come from the archive bytes, so a source downloads and checks cleanly until a test
// changes one field.
SpeechModelSource sourceFor(const QUrl &url, const QByteArray &archive) {
    SpeechModelSource source;
    source.url = url;
    source.size = archive.size();
    source.sha256 = QCryptographicHash::hash(archive, QCryptographicHash::Sha256).toHex();
    source.folderName = "model";
    source.requiredFiles = requiredFiles;
    return source;
}

struct Fixture : testing::Test {
    QTemporaryDir root;
    // The failure tests expect root to hold only this folder afterwards, however an install ends.
    QString models = root.filePath("models");
    Server server;

    void SetUp() override { ASSERT_NE(server.port, 0); }

    // The message of the install's SpeechError; empty when it succeeded.
    QString installError(const SpeechModelSource &source, std::stop_token stop = {}) {
        // A fresh installer per call means nothing carries over between the attempts of one test.
        SpeechModelInstaller installer(source, models);
        try {
            await(installer.install(stop));
        } catch (const SpeechError &error) {
            return error.message();
        }
        return {};
    }
};

} // namespace

TEST_F(Fixture, InstallsACheckedArchiveOnceAndLeavesNothingElse) {
    server.body = makeArchive(completeModel());
    const SpeechModelSource source = sourceFor(server.url(), server.body);
    SpeechModelInstaller installer(source, models);
    EXPECT_FALSE(installer.isInstalled());

    // The returned path is absolute, and afterwards models holds only the model folder: no
    // download file or unpack folder remains.
    const QString folder = await(installer.install({}));
    EXPECT_EQ(folder, QDir(models).absoluteFilePath("model"));
    EXPECT_TRUE(installer.isInstalled());
    QFile tokens(QDir(folder).filePath("tokens.txt"));
    ASSERT_TRUE(tokens.open(QIODevice::ReadOnly));
    EXPECT_EQ(tokens.readAll(), QByteArray("tokens.txt weights"));
    EXPECT_EQ(everythingIn(models), QStringList{"model"});

    // A second install finds the checked files and returns without a request, so hits stays 1.
    EXPECT_EQ(await(installer.install({})), folder);
    EXPECT_EQ(server.hits, 1);
}

TEST_F(Fixture, ADamagedOrOlderInstallIsReplaced) {
    server.body = makeArchive(completeModel());
    const SpeechModelSource source = sourceFor(server.url(), server.body);
    SpeechModelInstaller installer(source, models);
    const QString folder = await(installer.install({}));

    QFile encoder(QDir(folder).filePath("encoder.int8.onnx"));
    ASSERT_TRUE(encoder.open(QIODevice::WriteOnly | QIODevice::Append));
    // One extra byte changes the file's size, which is enough for isInstalled to refuse it and for
    // install to download again.
    encoder.write("!");
    encoder.close();
    EXPECT_FALSE(installer.isInstalled());
    await(installer.install({}));
    EXPECT_TRUE(installer.isInstalled());
    EXPECT_EQ(server.hits, 2);

    // Another archive (a new model version) is not taken for this one.
    SpeechModelSource newer = source;
    newer.sha256 = QByteArray(64, 'b');
    // Same folder and same files but a different hash: the installed state depends on the source's
    // hash, not only on the files present.
    EXPECT_FALSE(SpeechModelInstaller(newer, models).isInstalled());

    // A recorded size that is no whole file size counts as missing, never as some size.
    QFile manifestFile(QDir(folder).filePath(".installed.json"));
    ASSERT_TRUE(manifestFile.open(QIODevice::ReadOnly));
    const QString manifest = QString::fromUtf8(manifestFile.readAll());
    manifestFile.close();
    // Group 1 keeps the key and its spacing; the rest matches the value up to the next comma or
    // newline.
    const QRegularExpression encoderSize(QStringLiteral("(\"encoder.int8.onnx\": *)[^,\n]*"));
    ASSERT_TRUE(manifest.contains(encoderSize));
    // The QFile still names the path, so this reads the real size including the appended byte.
    const qint64 actual = QFileInfo(encoder).size();
    // Only a whole number equal to the size counts, written as an integer or with .0; fractions,
    // negatives, overflowing magnitudes, values just past the signed and unsigned 64-bit ranges,
    // NaN, a quoted string and null all fail.
    const struct {
        QString recorded;
        bool installed;
    } sizes[] = {
        {QString::number(actual), true},
        {QString::number(actual) + ".0", true},
        {QString::number(actual) + ".5", false},
        {QString::number(-actual), false},
        {"1e300", false},
        {"-1e300", false},
        {"9223372036854775808", false},
        {"18446744073709551616", false},
        {"NaN", false},
        {"\"" + QString::number(actual) + "\"", false},
        {"null", false},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.recorded.toStdString());
        QString edited = manifest;
        // The \1 puts back the captured key, so only the value changes.
        edited.replace(encoderSize, "\\1" + c.recorded);
        ASSERT_TRUE(manifestFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        manifestFile.write(edited.toUtf8());
        manifestFile.close();
        // isInstalled reads the manifest again on every call, so each edit shows at once.
        EXPECT_EQ(installer.isInstalled(), c.installed);
    }
    // The last edit left null, so this install downloads again, the third request.
    await(installer.install({}));
    EXPECT_TRUE(installer.isInstalled());
    EXPECT_EQ(server.hits, 3);
}

TEST_F(Fixture, RefusedDownloadsAndArchivesLeaveNothingBehind) {
    // good serves the first five cases, which differ only in the source: a hash of 64 'a', a body
    // cut in half while the full size is expected, a size 10 below the real one, the error route,
    // and a plain HTTP address on another host.
    const QByteArray good = makeArchive(completeModel());
    // Chain of links: p/p/p/p points to .., so inside model/p/p/p the name p resolves to
    // model/p/p; outside then follows p/../../.., climbing from model/p/p to model/p, to model and
    // to the folder above model. Read as plain text the same path stays inside, so the check has
    // to follow links.
    const struct {
        const char *name;
        QByteArray body;
        std::function<void(SpeechModelSource &)> adjust;
        QString message;
    } cases[] = {
        {"wrong hash", good, [](SpeechModelSource &s) { s.sha256 = QByteArray(64, 'a'); },
         "damaged"},
        {"truncated file", good.left(good.size() / 2),
         [&](SpeechModelSource &s) { s.size = good.size(); }, "incomplete"},
        {"longer than expected", good, [](SpeechModelSource &s) { s.size -= 10; }, "larger"},
        {"server error", good, [this](SpeechModelSource &s) { s.url = server.url("/broken"); },
         "could not be downloaded"},
        {"plain http elsewhere", good,
         [](SpeechModelSource &s) { s.url = QUrl("http://models.example/model.tar.bz2"); },
         "HTTPS"},
        {"parent folder entry",
         makeArchive(completeModel() << fileEntry("model/../../outside", "evil")),
         {},
         "unsafe"},
        {"absolute entry",
         makeArchive(completeModel() << fileEntry(root.filePath("outside"), "evil")),
         {},
         "unsafe"},
        {"link leaving the folder",
         makeArchive(completeModel() << linkEntry("model/escape", "../../outside")),
         {},
         "unsafe"},
        {"chain of links climbing out",
         makeArchive(completeModel() << linkEntry("model/p/p/p/p", "..")
                                     << linkEntry("model/p/p/p/outside", "p/../../..")),
         {},
         "unsafe"},
        {"link climbing through a later link",
         makeArchive(completeModel()
                     << folderEntry("model/m/n") << linkEntry("model/a", "m/n/b/../../../x")
                     << linkEntry("model/m/n/b", "../../test_wavs")),
         {},
         "unsafe"},
        {"absolute link",
         makeArchive(completeModel() << linkEntry("model/abs", "/etc")),
         {},
         "unsafe"},
        {"model folder as a link",
         makeArchive(QList<Entry>{folderEntry("real")} << linkEntry("model", "real")),
         {},
         "unsafe"},
        {"write through a link",
         makeArchive(completeModel()
                     << linkEntry("model/dir", "test_wavs") << fileEntry("model/dir/x", "evil")),
         {},
         "unsafe"},
        {"missing weights", makeArchive(completeModel().mid(0, 3)), {}, "lacks"},
        {"not an archive", QByteArray(2048, 'x'), {}, "archive"},
    };
    // Link through a later link: a points to m/n/b/../../../x, which as text stays at model/x, but
    // b then becomes a link to ../../test_wavs, that is model/test_wavs, and from there ../../../x
    // leaves the model folder. Write through a link: dir points inside, yet a file placed under
    // dir/ is still refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server.body = c.body;
        // Hash and size come from the case's own body, so the archive cases pass the download
        // checks and fail only at unpacking, including the 2048 bytes of x.
        SpeechModelSource source = sourceFor(server.url(), c.body);
        if (c.adjust) {
            c.adjust(source);
        }
        // The streamed second call runs the install again only to show its message when the check
        // fails.
        EXPECT_TRUE(installError(source).contains(c.message)) << installError(source).toStdString();
        // Neither the models folder nor its parent may keep a partial download, an unpack folder,
        // or a file written through ../, an absolute path or a link.
        EXPECT_EQ(everythingIn(models), QStringList{});
        EXPECT_EQ(everythingIn(root.path()), QStringList{"models"});
        EXPECT_FALSE(SpeechModelInstaller(source, models).isInstalled());
    }
}

// A failed download says why in the host's words: no resolver or socket text, no address.
TEST_F(Fixture, AFailedDownloadSaysWhyInTheHostsWords) {
    server.body = makeArchive(completeModel());
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    // Listening and then closing yields a port nothing uses, so the connection is refused at once
    // instead of waiting.
    closed.close(); // nothing listens there now: the connection is refused
    QUrl refused = server.url();
    refused.setPort(closedPort);
    const struct {
        const char *name;
        QUrl url;
        QString message;
    } cases[] = {
        {"no server", refused,
         "The speech model could not be downloaded because its server cannot be reached. Check "
         "this computer's internet connection, then try again."},
        {"server error", server.url("/broken"),
         "The speech model could not be downloaded because its server answered HTTP 500. Try "
         "again later."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SpeechModelSource source = sourceFor(server.url(), server.body);
        source.url = c.url;
        // Compared as std::string so a mismatch prints both messages in full.
        EXPECT_EQ(installError(source).toStdString(), c.message.toStdString());
    }
}

TEST_F(Fixture, CancelledInstallLeavesNothingAndTheNextOneInstalls) {
    server.body = makeArchive(completeModel());
    const SpeechModelSource source = sourceFor(server.url(), server.body);
    std::stop_source stop;
    // Stopping before the call must still throw SpeechCancelled and create nothing.
    stop.request_stop();
    SpeechModelInstaller installer(source, models);
    EXPECT_THROW(await(installer.install(stop.get_token())), SpeechCancelled);
    EXPECT_EQ(everythingIn(models), QStringList{});

    // Stopped while the download is under way.
    std::stop_source midway;
    // The task starts at once; the test expects it to have created one entry, its partial
    // download, before control returns here.
    QCoro::Task<QString> running = installer.install(midway.get_token());
    EXPECT_EQ(everythingIn(models).size(), 1); // the partial download
    midway.request_stop();
    // Cancelling mid-download must also remove that partial file.
    EXPECT_THROW(await(std::move(running)), SpeechCancelled);
    EXPECT_EQ(everythingIn(models), QStringList{});

    // The same installer object still installs after both cancellations.
    await(installer.install({}));
    EXPECT_TRUE(installer.isInstalled());
}

TEST_F(Fixture, LeftoversOfAnInterruptedInstallAreCleared) {
    // Names shaped like the installer's own temporaries: an unpack folder and a partial download.
    QDir().mkpath(models + "/.unpack-abc123/model");
    QFile partial(models + "/.download-abc123");
    partial.open(QIODevice::WriteOnly);
    partial.write("half");
    partial.close();
    server.body = makeArchive(completeModel());
    // Success, with models holding only model afterwards, shows that both leftovers were removed.
    EXPECT_EQ(installError(sourceFor(server.url(), server.body)), QString());
    EXPECT_EQ(everythingIn(models), QStringList{"model"});
}
