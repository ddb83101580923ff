// The installer's failures that come before PipeWire is asked anything: each throws its own
// error, and its temporary copy goes with it.
#include "Services/VirtualAudioInstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Fixture that points TMPDIR and XDG_CONFIG_HOME at the folders tmp and config inside its own
// temporary directory, so every temporary copy and written configuration lands where a test can
// look for it; the destructor restores both variables, unsetting any that were unset before.
class VirtualAudioInstallerTest : public ::testing::Test {
protected:
    VirtualAudioInstallerTest() {
        QDir(root.path()).mkpath(QStringLiteral("tmp"));
        QDir(root.path()).mkpath(QStringLiteral("config"));
        setTemp(root.path() + QStringLiteral("/tmp"));
        setConfig(root.path() + QStringLiteral("/config"));
    }
    ~VirtualAudioInstallerTest() override {
        // An empty path is passed back so the package override of one test does not reach the
        // next.
        VirtualAudioInstaller::setPackagePathForTesting({});
        restore("TMPDIR", m_savedTemp);
        restore("XDG_CONFIG_HOME", m_savedConfig);
    }

    void setTemp(const QString &path) { qputenv("TMPDIR", QFile::encodeName(path)); }
    void setConfig(const QString &path) { qputenv("XDG_CONFIG_HOME", QFile::encodeName(path)); }
    // Lists the hostvrn-install-* folders under the redirected tmp; an empty list means no
    // temporary copy was left behind.
    QStringList installFolders() const {
        return QDir(root.path() + QStringLiteral("/tmp"))
            .entryList({QStringLiteral("hostvrn-install-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    // Where the fragment would be installed under the redirected configuration folder, to check
    // that a failed open wrote nothing there.
    QString installedFragment() const {
        return root.path() +
               QStringLiteral("/config/pipewire/pipewire.conf.d/Varnow Audio Mix.conf");
    }

    QTemporaryDir root;

private:
    static void restore(const char *name, const std::optional<QByteArray> &value) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    static std::optional<QByteArray> saved(const char *name) {
        return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
    }

    // Default member initializers run before the constructor body, so these capture the caller's
    // values before setTemp and setConfig overwrite them.
    std::optional<QByteArray> m_savedTemp = saved("TMPDIR");
    std::optional<QByteArray> m_savedConfig = saved("XDG_CONFIG_HOME");
};

TEST_F(VirtualAudioInstallerTest, ErrorTextsSayWhatFailedInLinuxWords) {
    using Kind = VirtualAudioInstaller::InstallerError::Kind;
    EXPECT_EQ(VirtualAudioInstaller::InstallerError(Kind::missingPackage).message(),
              QStringLiteral("The audio device installer is missing from this build."));
    EXPECT_EQ(VirtualAudioInstaller::InstallerError(Kind::cannotOpen).message(),
              QStringLiteral("The system could not open the audio device installer."));
}

TEST_F(VirtualAudioInstallerTest, MissingPackageCreatesNoFolder) {
    // The package path names a file that is never created.
    VirtualAudioInstaller::setPackagePathForTesting(root.path() + QStringLiteral("/none.conf"));
    try {
        VirtualAudioInstaller::open();
        // Reached only if open returns; an exception of another type escapes the catch and fails
        // the test too.
        ADD_FAILURE() << "no error";
    } catch (const VirtualAudioInstaller::InstallerError &error) {
        EXPECT_EQ(error.kind(), VirtualAudioInstaller::InstallerError::Kind::missingPackage);
    }
    EXPECT_TRUE(installFolders().isEmpty());
}

TEST_F(VirtualAudioInstallerTest, TemporaryFolderThatCannotBeMadeIsAFileSystemError) {
    // Folders are made without their parents.
    setTemp(root.path() + QStringLiteral("/missing/tmp"));
    try {
        VirtualAudioInstaller::open();
        ADD_FAILURE() << "no error";
    } catch (const VirtualAudioInstaller::FileSystemError &error) {
        EXPECT_TRUE(error.message().contains(root.path() + QStringLiteral("/missing/tmp")))
            << error.message().toStdString();
    }
    // The parent must not have been made either, and nothing may be written to the configuration.
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/missing")));
    EXPECT_FALSE(QFileInfo::exists(installedFragment()));
}

TEST_F(VirtualAudioInstallerTest, ConfigurationThatCannotBeWrittenCannotOpenAndLeavesNoFolder) {
    // A file where the configuration folder should be: refused even to root.
    QFile blocker(root.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    setConfig(blocker.fileName());
    // Two attempts: the second must fail the same way as the first and also leave no temporary
    // folder.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            VirtualAudioInstaller::open();
            ADD_FAILURE() << "no error";
        } catch (const VirtualAudioInstaller::InstallerError &error) {
            EXPECT_EQ(error.kind(), VirtualAudioInstaller::InstallerError::Kind::cannotOpen);
        }
        EXPECT_TRUE(installFolders().isEmpty()) << installFolders().join(' ').toStdString();
    }
}

} // namespace
