// The application side against real parts: feeds made by vellumix-publish and served by nginx,
// the stand-in application updating itself through the client library with the real updater,
// a blob resumed with a range request, HTTPS, and vellumix-fetch's exit codes and output.
#include "feed.h"
#include "feedserver.h"
#include "installation.h"
#include "journal.h"
#include "releaseinfo.h"
#include "rolloutcohort.h"
#include "rolloutstatus.h"
#include "scenarios.h"
#include "stage.h"
#include "updatehistory.h"
#include <vellumix/updateclient.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <memory>
#include <optional>

using namespace e2e;
using testsupport::AccessLogEntry;
using testsupport::describeDifference;
using testsupport::FeedServer;

namespace {

AppVersion versionOf(const QString &version, qint32 sequence,
                     const QString &behaviour = QStringLiteral("confirm"))
{
    AppVersion result;
    result.version = version;
    result.sequence = sequence;
    result.behaviour = behaviour;
    return result;
}

const AppVersion v1 = versionOf(QStringLiteral("1.0.0"), 1);
const AppVersion v2 = versionOf(QStringLiteral("2.0.0"), 2);

// Stages `files` as `version`, `sequence`, with vellumix-publish's library and publishes the
// stage into `dir`/feed (with deltas against the feed's earlier releases when `deltas`).
vellumix::UpdateManifest publishRelease(const QString &dir, const QList<testsupport::FileSpec> &files,
                                        const QString &version, qint32 sequence, bool deltas = false)
{
    vellumix::publish::StageOptions stage;
    stage.releaseDir = dir + QStringLiteral("/release-") + version;
    stage.version = version;
    stage.sequence = sequence;
    stage.keyPath = testsupport::devSigningKey();
    stage.outDir = dir + QStringLiteral("/stage-") + version;
    if (deltas)
        stage.deltaBaseFeed = dir + QStringLiteral("/feed");
    for (const testsupport::FileSpec &file : files)
        testsupport::writeFile(stage.releaseDir, file.path, file.content);
    vellumix::publish::stageRelease(stage);
    vellumix::publish::PublishOptions publish;
    publish.feedDir = dir + QStringLiteral("/feed");
    publish.stageDir = stage.outDir;
    return vellumix::publish::publishStage(publish).manifest;
}

// Stages `files` as `version`, sequence 2, with vellumix-publish's library, publishes the stage
// into `dir`/feed and serves the feed (over https with `tls`); what went wrong, empty when
// nothing. With `base`, that release is published first as sequence 1, and the files of
// sequence 2 that differ from it get deltas against it.
QString publishAndServe(FeedServer &server, const QString &dir,
                        const QList<testsupport::FileSpec> &files, const QString &version,
                        vellumix::UpdateManifest *manifest = nullptr,
                        const testsupport::TlsFiles *tls = nullptr,
                        const testsupport::ServerOptions &options = {},
                        const QList<testsupport::FileSpec> *base = nullptr)
{
    const QString failure = testsupport::failureOf([&] {
        if (base)
            publishRelease(dir, *base, QStringLiteral("1.0.0"), 1);
        const vellumix::UpdateManifest published = publishRelease(dir, files, version, 2, base);
        if (manifest)
            *manifest = published;
    });
    if (failure != testsupport::kNoFailure)
        return failure;
    return server.start(dir + QStringLiteral("/feed"), tls, options) ? QString() : server.errorText();
}

const vellumix::ManifestFile *fileOf(const vellumix::UpdateManifest &manifest, const QString &path)
{
    for (const vellumix::ManifestFile &file : manifest.files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

// The requests of a log as "METHOD URI STATUS RANGE", sorted (transfers run side by side).
QStringList requestsOf(const QList<AccessLogEntry> &log)
{
    QStringList lines;
    for (const AccessLogEntry &entry : log)
        lines << QStringLiteral("%1 %2 %3 %4")
                     .arg(entry.method, entry.uri)
                     .arg(entry.status)
                     .arg(entry.range);
    lines.sort();
    return lines;
}

const QString kManifestRequest = QStringLiteral("GET /stable/manifest.json 200 -");

struct FetchRun
{
    int exitCode = -1;
    QJsonObject json;   // standard output, when it is exactly one JSON object
    QString output;     // standard output as it came
    QString errors;     // standard error
};

FetchRun runFetch(const QStringList &arguments,
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QString::fromUtf8(VELLUMIX_FETCH_PROGRAM), arguments);
    FetchRun run;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    QJsonParseError error;
    const QByteArray output = process.readAllStandardOutput();
    run.output = QString::fromUtf8(output);
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error == QJsonParseError::NoError && document.isObject())
        run.json = document.object();
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString describe(const FetchRun &run)
{
    return QStringLiteral("exit %1, output %2, errors: %3")
        .arg(run.exitCode)
        .arg(QString::fromUtf8(QJsonDocument(run.json).toJson(QJsonDocument::Compact)), run.errors);
}

bool updateConfirmed(const Installation &installation, qint32 sequence)
{
    const QJsonObject installed = QJsonDocument::fromJson(testsupport::readFile(
        installation.workPath(QStringLiteral("installed.json")))).object();
    return installation.journalState() == u"healthy"
        && installed.value(QStringLiteral("sequence")).toInt() == sequence
        && !QFileInfo::exists(installation.workPath(QStringLiteral("installer.lock")));
}

} // namespace

class FeedEndToEnd : public QObject
{
    Q_OBJECT

    // Each test keeps its verified manifests (and the default stage) in a cache of its own.
    std::unique_ptr<QTemporaryDir> m_cache;

private slots:
    void initTestCase()
    {
        VELLUMIX_REQUIRE_DEV_SIGNING_KEY();
        if (!FeedServer::available())
            QSKIP("nginx is not installed");
    }

    void init()
    {
        m_cache = std::make_unique<QTemporaryDir>();
        qputenv("XDG_CACHE_HOME", m_cache->path().toUtf8());
        // The installation ids of the client's processes, and of this one, stay in the test too.
        qputenv("XDG_DATA_HOME", (m_cache->path() + QStringLiteral("/data")).toUtf8());
    }

    // v1 -> v2: the application checks the feed, downloads through the library and starts the
    // updater; the new version confirms. Only the files that changed travel (the scenario is
    // shared with the Wine suite).
    void applicationUpdatesItselfFromTheFeed_data()
    {
        QTest::addColumn<bool>("deltas");
        QTest::newRow("whole files") << false;
        QTest::newRow("with deltas") << true;
    }

    void applicationUpdatesItselfFromTheFeed()
    {
        QFETCH(bool, deltas);
        Installation installation;
        runSelfUpdateFromFeed(installation, deltas);
    }

    /*
        The guide's own program (sampleapp/minimal.cpp, built as two releases) through the whole
        cycle: version 1 checks, downloads, starts the updater and quits; version 2 is probed,
        confirms and carries on with its own work (here: its check, which finds nothing newer);
        no second updater is started. Then an update interrupted before its first change is
        rolled back by the recovery that the next start hands it to, and the program runs again.
        strace follows every process of the cycle, detached ones included, and names each program
        started.
    */
    void guideProgramUpdatesItself()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
            QSKIP("strace is not installed");
        const QByteArray v1Program = testsupport::readFile(QStringLiteral(VELLUMIX_MINIMAL_APP_V1));
        const QByteArray v2Program = testsupport::readFile(QStringLiteral(VELLUMIX_MINIMAL_APP_V2));
        AppVersion first = v1, second = v2;
        first.mainProgram = v1Program;
        second.mainProgram = v2Program;
        Installation installation;
        installation.install(first);
        QTemporaryDir dir;
        FeedServer server;
        // Version 1 is in the feed, so the new program travels as its difference from the one
        // installed.
        const QList<testsupport::FileSpec> installed = installation.filesOf(first);
        vellumix::UpdateManifest manifest;
        QCOMPARE(publishAndServe(server, dir.path(), installation.filesOf(second), second.version,
                                 &manifest, nullptr, {}, &installed),
                 QString());
        const vellumix::publish::ReleaseExtras extras = vellumix::publish::readReleaseExtras(manifest);
        QCOMPARE(extras.deltas.size(), 1);
        const vellumix::publish::DeltaEntry delta = extras.deltas.first();
        QCOMPARE(delta.path, QStringLiteral("Vellumix.exe"));
        const vellumix::ManifestFile *newProgram = fileOf(manifest, delta.path);
        QVERIFY(newProgram);
        QVERIFY2(delta.packedSize * 10 < newProgram->packedSize,
                 qPrintable(QStringLiteral("%1 %2").arg(delta.packedSize).arg(newProgram->packedSize)));
        // The program's own setting: its feed (its stage is in the test's cache folder).
        qputenv("VELLUMIX_UPDATE_FEED", server.baseUrl().toUtf8());
        const QString program = installation.root() + QStringLiteral("/Vellumix.exe");
        const QString trace = dir.filePath(QStringLiteral("trace"));
        // The programs each run of the cycle started, by name, in order.
        const auto started = [&] {
            QStringList names;
            const QStringList lines = QString::fromUtf8(testsupport::readFile(trace)).split(u'\n');
            for (const QString &line : lines) {
                const qsizetype quote = line.indexOf(QStringLiteral("execve(\""));
                if (quote >= 0 && !line.contains(QStringLiteral("= -1")))
                    names << QFileInfo(line.mid(quote + 8).section(u'"', 0, 0)).fileName();
            }
            return names;
        };
        const QStringList traced{QStringLiteral("-f"), QStringLiteral("-qq"),
                                 QStringLiteral("-e"), QStringLiteral("trace=execve"),
                                 QStringLiteral("-o"), trace, program};

        RunResult run = installation.runProgram(QStringLiteral("strace"), traced);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
        QVERIFY2(updateConfirmed(installation, 2), qPrintable(run.errorOutput));
        QCOMPARE(testsupport::readFile(program), v2Program);
        QCOMPARE(started(), QStringList({QStringLiteral("Vellumix.exe"),
                                         QStringLiteral("VellumixUpdater.exe"),
                                         QStringLiteral("Vellumix.exe")}));
        QVERIFY2(run.errorOutput.contains(QStringLiteral("version 2.0.0 confirmed its start")),
                 qPrintable(run.errorOutput));
        QVERIFY2(run.errorOutput.contains(QStringLiteral("(installed)")), qPrintable(run.errorOutput));
        // Its files are installed: the stage is gone from the program's cache.
        QVERIFY2(QDirIterator(m_cache->path(), {QStringLiteral(".vellumix-stage")},
                              QDir::Files | QDir::Hidden, QDirIterator::Subdirectories).hasNext()
                     == false,
                 "a stage is left after the update was confirmed");
        QVERIFY2(run.errorOutput.contains(
                     QStringLiteral("no update: the feed offers sequence 2, 2 is installed")),
                 qPrintable(run.errorOutput));
        QVERIFY2(run.errorOutput.contains(QStringLiteral(
                     "1 of the files fetched came as deltas against the installed copies")),
                 qPrintable(run.errorOutput));
        // What nginx served: the delta, never the new program whole; the other changed files
        // (too small for a delta to pay) whole.
        QStringList served;
        for (const AccessLogEntry &entry : server.accessLog())
            served << entry.uri;
        QVERIFY2(served.contains(QStringLiteral("/blobs/") + QString::fromLatin1(delta.packedSha256)),
                 qPrintable(served.join(u' ')));
        QVERIFY(!served.contains(QStringLiteral("/blobs/")
                                 + QString::fromLatin1(newProgram->packedSha256)));
        for (const char *path : {"vellumix-sample.json", "lib/core.dll"}) {
            const vellumix::ManifestFile *file = fileOf(manifest, QString::fromUtf8(path));
            QVERIFY(file);
            QVERIFY(served.contains(QStringLiteral("/blobs/")
                                    + QString::fromLatin1(file->packedSha256)));
        }

        // An update interrupted right after its journal was first written.
        vellumix::TransactionJournal journal = vellumix::newTransactionJournal(
            QStringLiteral("9.0.0"), 9, QStringLiteral("0123456789abcdef"));
        vellumix::orThrow(vellumix::writeTransactionJournal(installation.root(), journal));
        run = installation.runProgram(QStringLiteral("strace"), traced);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
        QCOMPARE(installation.journalState(), QStringLiteral("rolledback"));
        QCOMPARE(started(), QStringList({QStringLiteral("Vellumix.exe"),
                                         QStringLiteral("VellumixUpdater.exe"),
                                         QStringLiteral("Vellumix.exe")}));
        QVERIFY2(run.errorOutput.contains(
                     QStringLiteral("version 2.0.0 quits: the updater finishes an update first")),
                 qPrintable(run.errorOutput));
        // The start after the recovery tells what became of the update.
        QVERIFY2(run.errorOutput.contains(QStringLiteral("(recovered, interrupted)")),
                 qPrintable(run.errorOutput));
        QVERIFY2(run.errorOutput.contains(
                     QStringLiteral("no update: the feed offers sequence 2, 2 is installed")),
                 qPrintable(run.errorOutput));
        QCOMPARE(describeDifference(installation.treeOf(second), installation.programTree()),
                 QString());

        /*
            A second update in a row, on an installation that has an installed record now:
            version 3 confirms its start and checks at once, before the updater has written the
            record. It takes neither its own release again nor an older one: one updater run,
            and the update is told once.
        */
        AppVersion third = versionOf(QStringLiteral("3.0.0"), 3);
        third.mainProgram = testsupport::readFile(QStringLiteral(VELLUMIX_MINIMAL_APP_V3));
        QCOMPARE(testsupport::failureOf([&] {
                     publishRelease(dir.path(), installation.filesOf(third), third.version, 3);
                 }),
                 testsupport::kNoFailure);
        run = installation.runProgram(QStringLiteral("strace"), traced);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
        QVERIFY2(updateConfirmed(installation, 3), qPrintable(run.errorOutput));
        QCOMPARE(started(), QStringList({QStringLiteral("Vellumix.exe"),
                                         QStringLiteral("VellumixUpdater.exe"),
                                         QStringLiteral("Vellumix.exe")}));
        QCOMPARE(run.errorOutput.count(QStringLiteral("version 3.0.0 confirmed its start")), 1);
        QVERIFY2(run.errorOutput.contains(
                     QStringLiteral("no update: the feed offers sequence 3, 3 is installed")),
                 qPrintable(run.errorOutput));
        QCOMPARE(describeDifference(installation.treeOf(third), installation.programTree()),
                 QString());
        qunsetenv("VELLUMIX_UPDATE_FEED");
    }

    /*
        A release that fails here is tried once. The guide's program 1.0.0 takes a 2.0.0 that
        does not stay (its program ends at start; or it reports another version text than its
        release's): one updater run, which rolls it back and starts 1.0.0 again; that start tells
        what became of the update, finds the same release and leaves it alone, and so do later
        starts. A working 3.0.0 published afterwards is installed at the next start.
    */
    void failedReleaseIsTriedOnce_data()
    {
        QTest::addColumn<QString>("releaseVersion");
        QTest::addColumn<bool>("guideProgram"); // version 2 is the guide's program built as 2.0.0
        QTest::addColumn<QString>("reason");
        QTest::newRow("new version ends at start") << "2.0.0" << false << "not-confirmed";
        QTest::newRow("version text differs") << "2.0" << true << "version-mismatch";
    }

    void failedReleaseIsTriedOnce()
    {
        QFETCH(QString, releaseVersion);
        QFETCH(bool, guideProgram);
        QFETCH(QString, reason);
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty())
            QSKIP("strace is not installed");
        AppVersion first = v1, second = versionOf(QStringLiteral("2.0.0"), 2, QStringLiteral("exit"));
        first.mainProgram = testsupport::readFile(QStringLiteral(VELLUMIX_MINIMAL_APP_V1));
        if (guideProgram)
            second.mainProgram = testsupport::readFile(QStringLiteral(VELLUMIX_MINIMAL_APP_V2));
        Installation installation;
        installation.install(first);
        QTemporaryDir dir;
        FeedServer server;
        QCOMPARE(publishAndServe(server, dir.path(), installation.filesOf(second), releaseVersion),
                 QString());
        qputenv("VELLUMIX_UPDATE_FEED", server.baseUrl().toUtf8());
        const QString program = installation.root() + QStringLiteral("/Vellumix.exe");
        const QString trace = dir.filePath(QStringLiteral("trace"));
        // Each start of the program with every process it leads to, detached ones included: how
        // many updater runs it made, and what the program said.
        const auto start = [&](int *updaterRuns) {
            const RunResult run = installation.runProgram(
                QStringLiteral("strace"), {QStringLiteral("-f"), QStringLiteral("-qq"),
                                           QStringLiteral("-e"), QStringLiteral("trace=execve"),
                                           QStringLiteral("-o"), trace, program});
            *updaterRuns = int(QString::fromUtf8(testsupport::readFile(trace))
                                   .count(QStringLiteral("VellumixUpdater.exe\", [")));
            return run;
        };
        int updaterRuns = 0;
        RunResult run = start(&updaterRuns);
        QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
        QCOMPARE(updaterRuns, 1);
        QCOMPARE(installation.journalState(), QStringLiteral("rolledback"));
        QCOMPARE(describeDifference(installation.treeOf(first), installation.programTree()),
                 QString());
        // 1.0.0, started again by the updater, tells the rollback and leaves the release alone.
        const QString told = QStringLiteral("last update: ");
        const QString leftAlone =
            QStringLiteral("update %1 (sequence 2) failed here before").arg(releaseVersion);
        QVERIFY2(run.errorOutput.contains(QStringLiteral("(rolled-back, %1)").arg(reason)),
                 qPrintable(run.errorOutput));
        QVERIFY2(run.errorOutput.contains(leftAlone), qPrintable(run.errorOutput));

        // Later starts: no updater, nothing told again.
        run = start(&updaterRuns);
        QVERIFY2(run.exitCode == 0 && updaterRuns == 0, qPrintable(run.errorOutput));
        QVERIFY2(run.errorOutput.contains(leftAlone) && !run.errorOutput.contains(told),
                 qPrintable(run.errorOutput));

        // A newer release that works is installed at the next start.
        const AppVersion third = versionOf(QStringLiteral("3.0.0"), 3);
        QCOMPARE(testsupport::failureOf([&] {
                     publishRelease(dir.path(), installation.filesOf(third), third.version, 3);
                 }),
                 testsupport::kNoFailure);
        run = start(&updaterRuns);
        QVERIFY2(run.exitCode == 0 && updaterRuns == 1, qPrintable(run.errorOutput));
        QVERIFY2(updateConfirmed(installation, 3), qPrintable(run.errorOutput));
        QCOMPARE(describeDifference(installation.treeOf(third), installation.programTree()),
                 QString());
        qunsetenv("VELLUMIX_UPDATE_FEED");
    }

    // A download cancelled in the middle of a large blob keeps its bytes; the next run asks for
    // the rest with a range request and transfers only that.
    void interruptedBlobResumesWithARange()
    {
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        QByteArray big(24 * 1024 * 1024, Qt::Uninitialized); // incompressible: packs to as much
        QRandomGenerator(13).fillRange(reinterpret_cast<quint32 *>(big.data()), big.size() / 4);
        QList<testsupport::FileSpec> files = installation.filesOf(v1);
        files.append({QStringLiteral("data/big.bin"), big});
        vellumix::UpdateManifest manifest;
        FeedServer server;
        QCOMPARE(publishAndServe(server, dir.path(), files, QStringLiteral("1.1.0"), &manifest),
                 QString());
        const vellumix::ManifestFile *blob = fileOf(manifest, QStringLiteral("data/big.bin"));
        QVERIFY(blob);
        const QString stage = dir.filePath(QStringLiteral("download"));
        const QString part = stage + QStringLiteral("/.download/")
            + QString::fromLatin1(blob->packedSha256) + QStringLiteral(".part");

        {
            vellumix::UpdateClientSettings settings;
            settings.feed = QUrl(server.baseUrl());
            settings.programRoot = installation.root();
            settings.builtInSequence = 1;
            settings.stagingDirectory = stage;
            settings.progressIntervalMs = 0;
            vellumix::UpdateClient client(settings);
            vellumix::UpdateCheck *check = client.check();
            QTRY_VERIFY_WITH_TIMEOUT(check->isFinished(), 30000);
            QVERIFY2(check->failure().ok(), qPrintable(check->failure().detail));
            QCOMPARE(check->update().filesToFetch(), 1);
            vellumix::UpdateDownload *download = client.download(check->update());
            connect(download, &vellumix::UpdateDownload::progressChanged, this, [&] {
                if (QFileInfo(part).size() > 0)
                    download->cancel();
            });
            QSignalSpy finished(download, &vellumix::UpdateDownload::finished);
            QVERIFY(finished.wait(60000));
            QCOMPARE(download->failure().reasonName(), QStringLiteral("cancelled"));
        } // the client's worker has finished its last write
        const qint64 held = QFileInfo(part).size();
        QVERIFY2(held > 0 && held < blob->packedSize, qPrintable(QString::number(held)));
        QVERIFY(!QFileInfo::exists(stage + QStringLiteral("/files/data/big.bin")));

        const FetchRun resumed =
            runFetch({QStringLiteral("download"), QStringLiteral("--feed"), server.baseUrl(),
                      QStringLiteral("--root"), installation.root(), QStringLiteral("--stage"), stage});
        QVERIFY2(resumed.exitCode == 0, qPrintable(describe(resumed)));
        QCOMPARE(resumed.json.value(QStringLiteral("bytesTransferred")).toInteger(),
                 blob->packedSize - held);
        QVERIFY(testsupport::readFile(stage + QStringLiteral("/files/data/big.bin")) == big);
        QVERIFY(!QFileInfo::exists(part));

        // Two manifests, the cancelled request and the resumed one.
        const QList<AccessLogEntry> log = server.accessLog(4);
        const QString uri = QStringLiteral("/blobs/") + QString::fromLatin1(blob->packedSha256);
        QList<AccessLogEntry> ranged;
        for (const AccessLogEntry &entry : log) {
            if (entry.uri == uri && entry.range != u"-")
                ranged << entry;
        }
        QCOMPARE(ranged.size(), 1);
        QCOMPARE(ranged.first().range, QStringLiteral("bytes=%1-").arg(held));
        QCOMPARE(ranged.first().status, 206);
        QCOMPARE(ranged.first().bytes, blob->packedSize - held);
        QCOMPARE(log.size(), 4);
    }

    /*
        Over HTTP/2 the blobs of a release of 5,000 files stream side by side on one connection:
        with every answer held back by the server, nginx sees more requests open at once than the
        client's HTTP/1.1 connections. nginx closes an HTTP/2 connection after 1,000 requests, so
        the download also goes through several closings. Then a check of the unchanged feed is
        asked with the kept manifest's validators and answered 304: under 2 KiB on the wire, where
        the manifest itself is about 2 MB.
    */
    void http2ManyRequestsOpenAndUnchangedCheck()
    {
        constexpr int kConnections = 4;
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        const testsupport::TlsFiles tls =
            testsupport::makeTestCertificates(dir.filePath(QStringLiteral("tls")),
                                              QStringLiteral("127.0.0.1"));
        QVERIFY(!tls.caFile.isEmpty());
        QList<testsupport::FileSpec> files = installation.filesOf(v2);
        QRandomGenerator random(18);
        for (int i = 0; files.size() < 5000; ++i) {
            // 40 files of 12 KiB that do not compress: held back by the server's 4 KiB a
            // second; the rest small enough to go out at once.
            QByteArray content(i < 40 ? 12 * 1024 : 64 + i % 200, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
            files.append({i < 40 ? QStringLiteral("held/%1.bin").arg(i)
                                : QStringLiteral("data/%1/%2.bin").arg(i % 50).arg(i),
                          content});
        }
        FeedServer server;
        testsupport::ServerOptions options;
        options.http2 = true;
        options.detailLog = true;
        options.limitRate = QStringLiteral("4k");
        QCOMPARE(publishAndServe(server, dir.path(), files, v2.version, nullptr, &tls, options),
                 QString());
        const QStringList feed{QStringLiteral("--feed"),
                               QStringLiteral("https://127.0.0.1:%1").arg(server.port()),
                               QStringLiteral("--root"), installation.root(),
                               QStringLiteral("--ca-file"), tls.caFile,
                               QStringLiteral("--connections"), QString::number(kConnections)};

        const FetchRun download =
            runFetch(QStringList{QStringLiteral("download"), QStringLiteral("--stage"),
                                 dir.filePath(QStringLiteral("download"))}
                     + feed);
        QVERIFY2(download.exitCode == 0, qPrintable(describe(download)));
        const int fetched = download.json.value(QStringLiteral("filesFetched")).toInt();
        QVERIFY2(fetched > 4900, qPrintable(describe(download)));
        QList<testsupport::DetailLogEntry> blobs;
        QSet<qint64> connections;
        for (const testsupport::DetailLogEntry &entry : server.detailLog(fetched + 1)) {
            if (!entry.uri.startsWith(u"/blobs/") || entry.status != 200)
                continue;
            QCOMPARE(entry.protocol, QStringLiteral("HTTP/2.0"));
            blobs << entry;
            connections << entry.connection;
        }
        QVERIFY2(blobs.size() >= fetched, qPrintable(QString::number(blobs.size())));
        const int openAtOnce = testsupport::mostOpenAtOnce(blobs);
        QVERIFY2(openAtOnce > kConnections, qPrintable(QString::number(openAtOnce)));
        qInfo("HTTP/2: at most %d blob requests open at once, %lld connections for %lld blobs",
              openAtOnce, qint64(connections.size()), qint64(blobs.size()));

        server.clearDetailLog();
        const FetchRun check = runFetch(QStringList{QStringLiteral("check")} + feed);
        QVERIFY2(check.exitCode == 0, qPrintable(describe(check)));
        QCOMPARE(check.json.value(QStringLiteral("sequence")).toInt(), 2);
        const QList<testsupport::DetailLogEntry> log = server.detailLog(1);
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().status, 304);
        const qint64 onTheWire = log.first().requestBytes + log.first().sentBytes;
        QVERIFY2(onTheWire < 2048, qPrintable(QString::number(onTheWire)));
        qInfo("unchanged check: %lld bytes of request, %lld of answer", log.first().requestBytes,
              log.first().sentBytes);
    }

    // The server's certificate is checked, never ignored: trusted through --ca-file, refused
    // without it, and refused for another host even when its CA is trusted.
    void https_data()
    {
        QTest::addColumn<QString>("certificateHost");
        QTest::addColumn<bool>("trustCa");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("trusted CA") << "127.0.0.1" << true << 0;
        QTest::newRow("CA not trusted") << "127.0.0.1" << false << 11;
        QTest::newRow("certificate for another host") << "updates.example.com" << true << 11;
    }

    void https()
    {
        QFETCH(QString, certificateHost);
        QFETCH(bool, trustCa);
        QFETCH(int, exitCode);
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        const testsupport::TlsFiles tls =
            testsupport::makeTestCertificates(dir.filePath(QStringLiteral("tls")), certificateHost);
        QVERIFY(!tls.caFile.isEmpty());
        FeedServer server;
        QCOMPARE(publishAndServe(server, dir.path(), installation.filesOf(v2), v2.version, nullptr,
                                 &tls),
                 QString());
        const QString url = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
        QStringList arguments{QStringLiteral("check"), QStringLiteral("--feed"), url,
                              QStringLiteral("--root"), installation.root()};
        if (trustCa)
            arguments << QStringLiteral("--ca-file") << tls.caFile;

        const FetchRun run = runFetch(arguments);
        QVERIFY2(run.exitCode == exitCode, qPrintable(describe(run)));
        if (exitCode == 0) {
            QCOMPARE(run.json.value(QStringLiteral("update")).toBool(), true);
            QCOMPARE(requestsOf(server.accessLog(1)), QStringList{kManifestRequest});
            return;
        }
        const QJsonObject error = run.json.value(QStringLiteral("error")).toObject();
        QCOMPARE(error.value(QStringLiteral("reason")).toString(),
                 QStringLiteral("secure-connection-failed"));
        QVERIFY2(run.errors.contains(QStringLiteral("secure-connection-failed")),
                 qPrintable(run.errors));
        QCOMPARE(server.accessLog().size(), 0); // refused before any request was sent
    }

    /*
        A private feed (nginx asks for Basic credentials and a token header) reached directly or
        through a company's proxy (squid, which asks for credentials of its own), by
        vellumix-fetch as a script runs it: the feed's credentials from the environment, the
        token by --header, the proxy by --proxy with its credentials in the URL. Missing or
        refused credentials are said plainly and not tried again; no password is ever printed.
    */
    void privateFeedThroughAProxy_data()
    {
        QTest::addColumn<QString>("feedCredentials"); // VELLUMIX_FEED_CREDENTIALS, "" for none
        QTest::addColumn<bool>("token");              // --header with the feed's token
        QTest::addColumn<QString>("proxy");           // --proxy: "" (not given), "none", or
                                                      // "USER:PASSWORD" (or "-") for the squid
        QTest::addColumn<QString>("reason");          // "" for success
        QTest::addColumn<QString>("proxyLog");        // squid's lines, "PORT": the feed's port
        const QString feed = QStringLiteral("reader:pa:ss");
        const QString proxy = QStringLiteral("alice:s3cret");
        QTest::newRow("direct") << feed << true << "" << "" << "";
        QTest::newRow("direct, no feed credentials") << "" << true << "" << "server-refused" << "";
        QTest::newRow("direct, wrong feed credentials")
            << "reader:wrong" << true << "" << "server-refused" << "";
        QTest::newRow("direct, no token") << feed << false << "" << "server-refused" << "";
        QTest::newRow("the system's proxy passed by") << feed << true << "none" << "" << "";
        QTest::newRow("through the proxy") << feed << true << proxy << ""
                                           << "CONNECT 127.0.0.1:PORT 200 alice";
        QTest::newRow("through the proxy, no proxy credentials")
            << feed << true << "-" << "feed-unreachable" << "CONNECT 127.0.0.1:PORT 407 -";
        QTest::newRow("through the proxy, wrong proxy credentials")
            << feed << true << "alice:wrong" << "feed-unreachable"
            << "CONNECT 127.0.0.1:PORT 407 -\nCONNECT 127.0.0.1:PORT 407 alice";
    }

    void privateFeedThroughAProxy()
    {
        QFETCH(QString, feedCredentials);
        QFETCH(bool, token);
        QFETCH(QString, proxy);
        QFETCH(QString, reason);
        QFETCH(QString, proxyLog);
        if (!testsupport::ProxyServer::available())
            QSKIP("squid is not installed (Debian package squid)");
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        const testsupport::TlsFiles tls =
            testsupport::makeTestCertificates(dir.filePath(QStringLiteral("tls")), QStringLiteral("127.0.0.1"));
        QVERIFY(!tls.caFile.isEmpty());
        testsupport::ServerOptions options;
        options.http2 = true;
        options.basicAuth = QStringLiteral("reader:pa:ss");
        options.requiredHeader = QStringLiteral("X-Feed-Token: t0ken-1");
        FeedServer server;
        QCOMPARE(publishAndServe(server, dir.path(), installation.filesOf(v2), v2.version, nullptr,
                                 &tls, options),
                 QString());
        testsupport::ProxyServer squid;
        QVERIFY2(squid.start(QStringLiteral("alice"), QStringLiteral("s3cret")),
                 qPrintable(squid.errorText()));

        QStringList arguments{QStringLiteral("download"), QStringLiteral("--feed"), server.baseUrl(),
                              QStringLiteral("--root"), installation.root(),
                              QStringLiteral("--ca-file"), tls.caFile, QStringLiteral("--stage"),
                              dir.filePath(QStringLiteral("download"))};
        if (token)
            arguments << QStringLiteral("--header") << QStringLiteral("X-Feed-Token: t0ken-1");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!feedCredentials.isEmpty())
            environment.insert(QStringLiteral("VELLUMIX_FEED_CREDENTIALS"), feedCredentials);
        if (proxy == u"none") {
            // A proxy of the system that nobody answers, passed by.
            environment.insert(QStringLiteral("https_proxy"), QStringLiteral("http://127.0.0.1:9/"));
            arguments << QStringLiteral("--proxy") << proxy;
        } else if (!proxy.isEmpty()) {
            QUrl url(squid.url());
            if (proxy != u"-")
                url.setUserInfo(proxy);
            arguments << QStringLiteral("--proxy") << url.toString();
        }
        const FetchRun run = runFetch(arguments, environment);
        const QString failure =
            run.json.value(QStringLiteral("error")).toObject().value(QStringLiteral("reason")).toString();
        QVERIFY2(run.exitCode == (reason.isEmpty() ? 0 : 11) && failure == reason,
                 qPrintable(describe(run)));
        if (reason.isEmpty()) {
            QCOMPARE(run.json.value(QStringLiteral("filesFetched")).toInt(),
                     run.json.value(QStringLiteral("filesToFetch")).toInt());
            QVERIFY(server.accessLog(2).size() >= 2); // the manifest and the blobs, all with 200
            for (const AccessLogEntry &entry : server.accessLog())
                QVERIFY2(entry.status == 200, qPrintable(entry.uri));
        } else {
            const QString detail = run.json.value(QStringLiteral("error")).toObject()
                                       .value(QStringLiteral("detail")).toString();
            QVERIFY2(detail.contains(QStringLiteral("credentials"))
                         || detail.contains(QStringLiteral("HTTP 403")),
                     qPrintable(detail));
        }
        // Asked once: credentials that are missing or refused are not tried again. Qt opens each
        // tunnel without credentials and gives them once the proxy asks.
        const QString port = QString::number(server.port());
        const QStringList expected = proxyLog.isEmpty()
            ? QStringList()
            : proxyLog.replace(QStringLiteral("PORT"), port).split(u'\n');
        if (reason.isEmpty() && !expected.isEmpty()) {
            // squid logs a tunnel when it closes, the refused ones first: the accepted one may
            // come a moment later under load.
            QTRY_VERIFY2_WITH_TIMEOUT(squid.accessLog().contains(expected.first()),
                                      qPrintable(squid.accessLog().join(u'\n')), 10000);
            const QStringList log = squid.accessLog(1);
            for (const QString &line : log)
                QVERIFY2(line == expected.first()
                             || line == QStringLiteral("CONNECT 127.0.0.1:%1 407 -").arg(port),
                         qPrintable(line));
        } else {
            QCOMPARE(squid.accessLog(expected.size()), expected);
        }
        for (const QString &secret : {QStringLiteral("s3cret"), QStringLiteral("pa:ss")})
            QVERIFY2(!run.output.contains(secret) && !run.errors.contains(secret), qPrintable(describe(run)));
    }

    /*
        A rollout over the feed, as a release engineer runs it. Sequence 2 goes out at 10 %: the
        installations whose place for it lies below 10 take it, the others hear that it is not
        offered yet, and one older than sequence 1 is offered sequence 1 meanwhile (the fallback,
        from its history file). An explicit check takes it anyway. A halt (0) stops it for
        everybody, explicit checks included; the fallback stays. A rolled-back update is reported
        once, to the address the release was signed with, and nginx's log of the reports is what
        the release tool counts.
    */
    void rolloutOverTheFeed()
    {
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        const testsupport::TlsFiles tls =
            testsupport::makeTestCertificates(dir.filePath(QStringLiteral("tls")), QStringLiteral("127.0.0.1"));
        QVERIFY(!tls.caFile.isEmpty());
        const QString feedDir = dir.filePath(QStringLiteral("feed"));
        QVERIFY(QDir().mkpath(feedDir));
        FeedServer server;
        QVERIFY2(server.start(feedDir, &tls), qPrintable(server.errorText()));
        const QString url = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
        AppVersion broken = versionOf(QStringLiteral("2.0.0"), 2, QStringLiteral("exit"));
        broken.runMs = 0;
        QString failure = testsupport::failureOf([&] {
            for (const AppVersion *release : std::initializer_list<const AppVersion *>{&v1, &broken}) {
                vellumix::publish::StageOptions stage;
                stage.releaseDir = dir.filePath(QStringLiteral("release-%1").arg(release->sequence));
                stage.version = release->version;
                stage.sequence = release->sequence;
                stage.keyPath = testsupport::devSigningKey();
                stage.outDir = dir.filePath(QStringLiteral("stage-%1").arg(release->sequence));
                if (release == &broken) {
                    stage.deltaBaseFeed = feedDir; // names sequence 1 as the fallback
                    stage.rolloutPercent = 10;
                    stage.reportsUrl = url + QStringLiteral("/reports");
                }
                for (const testsupport::FileSpec &file : installation.filesOf(*release))
                    testsupport::writeFile(stage.releaseDir, file.path, file.content);
                vellumix::publish::stageRelease(stage);
                vellumix::publish::PublishOptions publish;
                publish.feedDir = feedDir;
                publish.stageDir = stage.outDir;
                vellumix::publish::publishStage(publish);
            }
        });
        QCOMPARE(failure, testsupport::kNoFailure);

        // Installations placed inside or outside 10 % for sequence 2 by the ids they are given.
        const auto installationPlaced = [&](const QString &name, bool inside) {
            const QString root = dir.filePath(QStringLiteral("roots/") + name);
            const QString idFile = vellumix::installationIdFile(root);
            for (int draw = 0; draw < 10000; ++draw) {
                const QString id = QString::fromLatin1(QByteArray::number(
                    QRandomGenerator::global()->generate64() | 1ULL << 63, 16)
                    + QByteArray::number(QRandomGenerator::global()->generate64() | 1ULL << 63, 16));
                const double place = vellumix::rolloutPosition(
                    id, vellumix::feedIdentity(QUrl(url)), QStringLiteral("stable"), 2);
                if ((place < 10) == inside) {
                    testsupport::writeFile(QFileInfo(idFile).absolutePath(),
                                           QFileInfo(idFile).fileName(), id.toLatin1());
                    break;
                }
            }
            return root;
        };
        const auto check = [&](const QString &root, int sequence, const QStringList &extra = {}) {
            QDir().mkpath(root);
            return runFetch(QStringList{QStringLiteral("check"), QStringLiteral("--feed"), url,
                                        QStringLiteral("--root"), root, QStringLiteral("--ca-file"),
                                        tls.caFile, QStringLiteral("--sequence"),
                                        QString::number(sequence)}
                            + extra);
        };
        const auto rolloutOf = [](const FetchRun &run) {
            return QString::fromUtf8(QJsonDocument(run.json.value(QStringLiteral("rollout")).toObject())
                                         .toJson(QJsonDocument::Compact));
        };
        QStringList inside, outside;
        for (int i = 0; i < 3; ++i) {
            inside << installationPlaced(QStringLiteral("in-%1").arg(i), true);
            outside << installationPlaced(QStringLiteral("out-%1").arg(i), false);
        }
        for (const QString &root : std::as_const(inside)) {
            const FetchRun run = check(root, 1);
            QVERIFY2(run.exitCode == 0 && run.json.value(QStringLiteral("sequence")).toInt() == 2,
                     qPrintable(describe(run)));
            QCOMPARE(rolloutOf(run), QStringLiteral("{\"offered\":true,\"percent\":10}"));
        }
        for (const QString &root : std::as_const(outside)) {
            const FetchRun run = check(root, 1);
            QVERIFY2(run.exitCode == 10 && !run.json.value(QStringLiteral("update")).toBool(),
                     qPrintable(describe(run)));
            QCOMPARE(rolloutOf(run), QStringLiteral("{\"offered\":false,\"percent\":10}"));
        }
        // Older than the fallback: sequence 1 meanwhile, from its history file.
        server.clearAccessLog();
        FetchRun run = check(outside.first(), 0);
        QVERIFY2(run.exitCode == 0 && run.json.value(QStringLiteral("sequence")).toInt() == 1,
                 qPrintable(describe(run)));
        QCOMPARE(rolloutOf(run), QStringLiteral("{\"fallbackFor\":2,\"offered\":false,\"percent\":10}"));
        QVERIFY(requestsOf(server.accessLog(2)).contains(QStringLiteral("GET /stable/releases/1.json 200 -")));
        // A person's "check now".
        run = check(outside.first(), 1, {QStringLiteral("--ignore-rollout")});
        QVERIFY2(run.exitCode == 0 && run.json.value(QStringLiteral("sequence")).toInt() == 2,
                 qPrintable(describe(run)));

        // The release reaches this installation (asked for explicitly), fails and is rolled back;
        // the next checks report it, once.
        const QStringList reporting{QStringLiteral("--send-reports")};
        run = runFetch({QStringLiteral("apply"), QStringLiteral("--feed"), url, QStringLiteral("--root"),
                        installation.root(), QStringLiteral("--ca-file"), tls.caFile,
                        QStringLiteral("--sequence"), QStringLiteral("1"), QStringLiteral("--stage"),
                        dir.filePath(QStringLiteral("download")), QStringLiteral("--wait"),
                        QStringLiteral("--ignore-rollout"), QStringLiteral("--quiet")});
        QVERIFY2(run.exitCode == 4, qPrintable(describe(run)));
        const QString reportsLog = server.runDir() + QStringLiteral("/reports.log");
        QVERIFY(!QFileInfo::exists(reportsLog) || testsupport::readFile(reportsLog).isEmpty());
        const auto reportOf = [](const FetchRun &run) {
            return run.json.value(QStringLiteral("report")).toObject();
        };
        // A report that cannot go (the proxy named is down, and the check fails with it) is
        // said so beside the check's failure, and kept for the next check.
        run = check(installation.root(), 1,
                    reporting + QStringList{QStringLiteral("--proxy"), QStringLiteral("http://127.0.0.1:9"),
                                            QStringLiteral("--check-timeout"), QStringLiteral("5")});
        QVERIFY2(run.exitCode == 11 && run.json.contains(QStringLiteral("error"))
                     && reportOf(run).value(QStringLiteral("sent")) == QJsonValue(false)
                     && reportOf(run).value(QStringLiteral("detail")).toString().startsWith(
                         url + QStringLiteral("/reports: ")),
                 qPrintable(describe(run)));
        // Then it goes: through a company's proxy that asks for credentials when squid is
        // installed (a tunnel, as every https request takes), directly otherwise; once.
        std::unique_ptr<testsupport::ProxyServer> squid;
        QStringList proxied;
        if (testsupport::ProxyServer::available()) {
            squid = std::make_unique<testsupport::ProxyServer>();
            QVERIFY2(squid->start(QStringLiteral("alice"), QStringLiteral("s3cret")),
                     qPrintable(squid->errorText()));
            QUrl proxy(squid->url());
            proxy.setUserInfo(QStringLiteral("alice:s3cret"));
            proxied = QStringList{QStringLiteral("--proxy"), proxy.toString()};
        }
        for (int time = 0; time < 2; ++time) {
            run = check(installation.root(), 1, reporting + (time == 0 ? proxied : QStringList()));
            QVERIFY2(run.exitCode == 10 && run.json.contains(QStringLiteral("failedHere")),
                     qPrintable(describe(run)));
            QCOMPARE(reportOf(run), (QJsonObject{{QStringLiteral("sent"), true},
                                                 {QStringLiteral("detail"), QString()}}));
        }
        if (squid) {
            // The feed's tunnel and the report's, each asked for credentials once.
            const QString tunnel = QStringLiteral("CONNECT 127.0.0.1:%1 200 alice").arg(server.port());
            QCOMPARE(squid->accessLog(4).count(tunnel), 2);
        }
        const QStringList reports = QString::fromUtf8(testsupport::readFile(reportsLog))
                                        .split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(reports.size(), 1);
        QVERIFY2(reports.first().contains(QStringLiteral(
                     "GET /reports?channel=stable&sequence=2&outcome=rolled-back&reason=")),
                 qPrintable(reports.first()));
        vellumix::publish::ReportTally tally(QStringLiteral("stable"));
        tally.addLogFile(reportsLog);
        QCOMPARE(tally.release(2).rolledBack, 1);
        QCOMPARE(tally.release(2).reports(), 1);

        // Halted: nobody new takes it, not even on an explicit check; the fallback stays.
        failure = testsupport::failureOf([&] {
            vellumix::publish::RolloutOptions halt;
            halt.feedDir = feedDir;
            halt.keyPath = testsupport::devSigningKey();
            halt.percent = 0;
            vellumix::publish::setRollout(halt);
        });
        QCOMPARE(failure, testsupport::kNoFailure);
        for (const QStringList &extra : {QStringList(), QStringList{QStringLiteral("--ignore-rollout")}}) {
            run = check(inside.first(), 1, extra);
            QVERIFY2(run.exitCode == 10, qPrintable(describe(run)));
            QCOMPARE(rolloutOf(run), QStringLiteral("{\"offered\":false,\"percent\":0}"));
        }
        run = check(outside.first(), 0);
        QVERIFY2(run.exitCode == 0 && run.json.value(QStringLiteral("sequence")).toInt() == 1,
                 qPrintable(describe(run)));
    }

    // check, download and apply --wait in a row, as a script would: one JSON object each, the
    // updater's exit code passed on, and "no update" once the release is installed.
    void fetchToolExitCodesAndOutput_data()
    {
        QTest::addColumn<QString>("behaviour");
        QTest::addColumn<int>("updaterExitCode");
        QTest::newRow("new version confirms") << "confirm" << 0;
        QTest::newRow("new version dies: rolled back") << "exit" << 4;
    }

    void fetchToolExitCodesAndOutput()
    {
        QFETCH(QString, behaviour);
        QFETCH(int, updaterExitCode);
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        AppVersion next = versionOf(QStringLiteral("2.0.0"), 2, behaviour);
        next.runMs = 0;
        FeedServer server;
        QCOMPARE(publishAndServe(server, dir.path(), installation.filesOf(next), next.version),
                 QString());
        const QStringList feed{QStringLiteral("--feed"),     server.baseUrl(),
                               QStringLiteral("--root"),     installation.root(),
                               QStringLiteral("--sequence"), QStringLiteral("1")};
        const QStringList stage{QStringLiteral("--stage"),
                                dir.filePath(QStringLiteral("download"))};

        const FetchRun check = runFetch(QStringList{QStringLiteral("check")} + feed);
        QVERIFY2(check.exitCode == 0, qPrintable(describe(check)));
        QCOMPARE(check.json.value(QStringLiteral("update")).toBool(), true);
        QCOMPARE(check.json.value(QStringLiteral("sequence")).toInt(), 2);
        QCOMPARE(check.json.value(QStringLiteral("installedSequence")).toInt(), 1);
        QCOMPARE(check.json.value(QStringLiteral("filesToFetch")).toInt(), 3);
        const qint64 fetchBytes = check.json.value(QStringLiteral("fetchBytes")).toInteger();

        const FetchRun download = runFetch(QStringList{QStringLiteral("download")} + feed + stage);
        QVERIFY2(download.exitCode == 0, qPrintable(describe(download)));
        QCOMPARE(download.json.value(QStringLiteral("bytesTransferred")).toInteger(), fetchBytes);
        QCOMPARE(download.json.value(QStringLiteral("filesFetched")).toInt(), 3);
        QVERIFY2(download.errors.contains(QStringLiteral("download: 3/3 files")),
                 qPrintable(download.errors));

        // The stage is complete: apply fetches no blob again and runs the updater.
        server.accessLog(5); // the check's manifest, the download's manifest and 3 blobs
        server.clearAccessLog();
        const QStringList waiting{QStringLiteral("--wait"), QStringLiteral("--quiet")};
        const FetchRun apply = runFetch(QStringList{QStringLiteral("apply")} + feed + stage + waiting);
        QVERIFY2(apply.exitCode == updaterExitCode, qPrintable(describe(apply)));
        QCOMPARE(apply.json.value(QStringLiteral("updaterExitCode")).toInt(), updaterExitCode);
        QCOMPARE(apply.json.value(QStringLiteral("bytesTransferred")).toInteger(), 0);
        QCOMPARE(apply.json.value(QStringLiteral("filesAlreadyStaged")).toInt(), 3);
        // The manifest is unchanged since the check: asked with its tag, answered 304.
        QCOMPARE(requestsOf(server.accessLog(1)),
                 QStringList{QStringLiteral("GET /stable/manifest.json 304 -")});

        const FetchRun after = runFetch(QStringList{QStringLiteral("check")} + feed);
        if (updaterExitCode == 0) {
            QCOMPARE(describeDifference(installation.treeOf(next), installation.programTree()),
                     QString());
            QVERIFY(updateConfirmed(installation, 2));
            QVERIFY2(after.exitCode == 10, qPrintable(describe(after)));
            QCOMPARE(after.json.value(QStringLiteral("update")).toBool(), false);
            QCOMPARE(after.json.value(QStringLiteral("installedSequence")).toInt(), 2);
        } else {
            QCOMPARE(describeDifference(installation.treeOf(v1), installation.programTree()),
                     QString());
            QCOMPARE(installation.journalState(), QStringLiteral("rolledback"));
            // Still offered, but failed here: reported and left alone, until asked for again.
            QVERIFY2(after.exitCode == 10, qPrintable(describe(after)));
            QCOMPARE(after.json.value(QStringLiteral("update")).toBool(), false);
            const QJsonObject failedHere = after.json.value(QStringLiteral("failedHere")).toObject();
            QCOMPARE(failedHere.value(QStringLiteral("result")).toString(),
                     QStringLiteral("rolled-back"));
            QCOMPARE(failedHere.value(QStringLiteral("reason")).toString(),
                     QStringLiteral("new-version-ended"));
            const FetchRun skipped = runFetch(QStringList{QStringLiteral("apply")} + feed + stage + waiting);
            QVERIFY2(skipped.exitCode == 10 && !skipped.json.contains(QStringLiteral("updater")),
                     qPrintable(describe(skipped)));
            const FetchRun retried = runFetch(QStringList{QStringLiteral("apply")} + feed + stage
                                              + waiting + QStringList{QStringLiteral("--retry-failed")});
            QVERIFY2(retried.exitCode == updaterExitCode, qPrintable(describe(retried)));
            QCOMPARE(retried.json.value(QStringLiteral("outcome")).toObject()
                         .value(QStringLiteral("reason")).toString(),
                     QStringLiteral("new-version-ended"));
        }
        // What became of the last update, for an administrator.
        const FetchRun status = runFetch({QStringLiteral("status"), QStringLiteral("--root"),
                                          installation.root()});
        QVERIFY2(status.exitCode == 0, qPrintable(describe(status)));
        const QJsonObject last = status.json.value(QStringLiteral("lastUpdate")).toObject();
        QCOMPARE(last.value(QStringLiteral("result")).toString(),
                 updaterExitCode == 0 ? QStringLiteral("installed") : QStringLiteral("rolled-back"));
        QCOMPARE(last.value(QStringLiteral("sequence")).toInt(), 2);
        QCOMPARE(status.json.value(QStringLiteral("failedReleases")).toArray().size(),
                 updaterExitCode == 0 ? 0 : 1);
        if (updaterExitCode != 0)
            return;

        // A fresh installation of that release (no record, no journal) checked without
        // --sequence: its files are the release's, and it is not offered again.
        QVERIFY(QDir(installation.root() + QStringLiteral("/.vellumix-update")).removeRecursively());
        const FetchRun fresh = runFetch({QStringLiteral("check"), QStringLiteral("--feed"),
                                         server.baseUrl(), QStringLiteral("--root"),
                                         installation.root()});
        QVERIFY2(fresh.exitCode == 10, qPrintable(describe(fresh)));
        QCOMPARE(fresh.json.value(QStringLiteral("update")).toBool(), false);
        QCOMPARE(fresh.json.value(QStringLiteral("installedSequence")).toInt(), 2);

        // What a script meets: the version, and usage errors (64) that say what to write.
        for (const auto &[arguments, exitCode, says] :
             {std::tuple{QStringList{QStringLiteral("--version")}, 0,
                         QStringLiteral("vellumix-fetch " VELLUMIX_PROJECT_VERSION)},
              std::tuple{QStringList{QStringLiteral("check"), QStringLiteral("--feed"), QStringLiteral("127.0.0.1:8080"),
                                     QStringLiteral("--root"), installation.root()},
                         64, QStringLiteral("write https://127.0.0.1:8080")},
              std::tuple{QStringList{QStringLiteral("check"), QStringLiteral("--feed"), QStringLiteral("localhost:8080/feed"),
                                     QStringLiteral("--root"), installation.root()},
                         64, QStringLiteral("write https://localhost:8080/feed")},
              std::tuple{QStringList{QStringLiteral("check")} + feed
                             + QStringList{QStringLiteral("--channel"), QStringLiteral("beta"),
                                           QStringLiteral("--channel"), QStringLiteral("stable")},
                         64, QStringLiteral("the option --channel is given more than once")}}) {
            const FetchRun run = runFetch(arguments);
            QVERIFY2(run.exitCode == exitCode && (run.output + run.errors).contains(says), qPrintable(describe(run)));
        }

        /*
            Secrets stay out of every message: a token in a header that is not written right, a
            password in the feed's address or the proxy's, the feed's credentials. Each command is
            refused (or fails) as before, with a text that says what is wrong, and the secret
            appears nowhere in what the program prints.
        */
        const QString secret = QStringLiteral("s3cr3t");
        const QString port = QString::number(server.port());
        const QStringList root{QStringLiteral("--root"), installation.root()};
        const auto withHeader = [&](const QString &header) {
            return QStringList{QStringLiteral("check")} + feed
                + QStringList{QStringLiteral("--header"), header};
        };
        const auto withFeed = [&](const QString &address) {
            return QStringList{QStringLiteral("check"), QStringLiteral("--feed"), address} + root;
        };
        const struct
        {
            const char *name;
            QStringList arguments;
            QString credentials; // VELLUMIX_FEED_CREDENTIALS; empty: not set
            int exitCode;
            QString says;
        } leaks[] = {
            {"header without a colon", withHeader(QStringLiteral("Authorization Bearer s3cr3t")), {},
             64, QStringLiteral("the header given is not written so")},
            {"header with a space before its colon",
             withHeader(QStringLiteral("Authorization : Bearer s3cr3t")), {}, 64,
             QStringLiteral("the header \"Authorization\" is not written so")},
            {"header whose name holds the token",
             withHeader(QStringLiteral("Authorization Bearer s3cr3t: x")), {}, 64,
             QStringLiteral("the header given is not written so")},
            {"header split by the shell",
             withHeader(QStringLiteral("X-Feed-Token:")) + QStringList{secret}, {}, 64,
             QStringLiteral("unexpected argument (not shown")},
            {"header value with a line break",
             withHeader(QStringLiteral("X-Feed-Token: s3cr3t\r\nX-Other: 1")), {}, 11,
             QStringLiteral("\"X-Feed-Token\" holds a line break")},
            {"password with an @ in the feed", withFeed(QStringLiteral("https://user:p@s3cr3t@127.0.0.1:1/")),
             {}, 64, QStringLiteral("the feed \"https://127.0.0.1:1/\"")},
            {"password with a space in the feed", withFeed(QStringLiteral("https://user:a s3cr3t@feed.example/")),
             {}, 64, QStringLiteral("the feed \"https://feed.example/\"")},
            {"password with a slash in the feed", withFeed(QStringLiteral("https://user:a/s3cr3t@feed.example/")),
             {}, 64, QStringLiteral("the feed \"https://feed.example/\"")},
            {"user and password without a scheme", withFeed(QStringLiteral("user:s3cr3t@feed.example/stable")),
             {}, 64, QStringLiteral("the feed \"feed.example/stable\"")},
            {"password in a feed that answers 404",
             withFeed(QStringLiteral("http://user:s3cr3t@127.0.0.1:%1/missing/").arg(port)), {}, 11,
             QStringLiteral("HTTP 404")},
            {"proxy without a port",
             QStringList{QStringLiteral("check")} + feed
                 + QStringList{QStringLiteral("--proxy"), QStringLiteral("http://user:s3cr3t@proxy.example")},
             {}, 64, QStringLiteral("--proxy needs")},
            {"proxy that nobody answers",
             QStringList{QStringLiteral("check")} + feed
                 + QStringList{QStringLiteral("--proxy"), QStringLiteral("http://user:s3cr3t@127.0.0.1:9"),
                               QStringLiteral("--check-timeout"), QStringLiteral("5")},
             {}, 11, QStringLiteral("feed-unreachable")},
            {"credentials without a colon", QStringList{QStringLiteral("check")} + feed, secret, 64,
             QStringLiteral("VELLUMIX_FEED_CREDENTIALS needs USER:PASSWORD")},
            {"option with a single dash and a value",
             QStringList{QStringLiteral("check"), QStringLiteral("-proxy=http://user:s3cr3t@127.0.0.1:9")} + feed,
             {}, 64, QStringLiteral("an option is not known")},
            {"header written as an option",
             QStringList{QStringLiteral("check"), QStringLiteral("--Authorization: Bearer s3cr3t")} + feed,
             {}, 64, QStringLiteral("an option is not known")},
            {"unknown option by its name", QStringList{QStringLiteral("check"), QStringLiteral("--prox=s3cr3t")} + feed,
             {}, 64, QStringLiteral("Unknown option 'prox'")},
        };
        QStringList wrong; // every case that fails, named
        for (const auto &leak : leaks) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            if (!leak.credentials.isEmpty())
                environment.insert(QStringLiteral("VELLUMIX_FEED_CREDENTIALS"), leak.credentials);
            const FetchRun run = runFetch(leak.arguments, environment);
            const QString shown = run.output + run.errors;
            // (Spelled out letter by letter, as Qt's parser names unknown short options, counts.)
            const bool leaked = shown.contains(secret)
                || QString(shown).remove(QStringLiteral(", ")).contains(secret);
            if (run.exitCode != leak.exitCode || !shown.contains(leak.says) || leaked) {
                wrong << QLatin1StringView(leak.name);
                qWarning("%s: %s", leak.name, qPrintable(describe(run)));
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral("; "))));
    }

    /*
        Over HTTP/2, servers that hold the client to less than it asks: a connection closed with
        a GOAWAY after a handful of requests, fewer streams at once than the client asks for, a
        share of the blob requests reset. The download completes all the same.
    */
    void http2ServerLimits_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("keepaliveRequests"); // 0: nginx's 1,000
        QTest::addColumn<int>("maxStreams");        // 0: nginx's 128
        QTest::addColumn<int>("resetPercent");
        QTest::addColumn<int>("streams");           // asked for by the client
        QTest::newRow("connection closed after 1 request") << 100 << 1 << 0 << 0 << 32;
        QTest::newRow("connection closed after 2 requests") << 200 << 2 << 0 << 0 << 32;
        QTest::newRow("connection closed after 5 requests") << 400 << 5 << 0 << 0 << 32;
        QTest::newRow("more streams asked than the server allows") << 600 << 100 << 16 << 0 << 64;
        // Enough blobs that resets counted as whole retries would fail one (0.3^5 each).
        QTest::newRow("30 % of blob requests reset") << 1500 << 0 << 0 << 30 << 32;
    }

    void http2ServerLimits()
    {
        QFETCH(int, files);
        QFETCH(int, keepaliveRequests);
        QFETCH(int, maxStreams);
        QFETCH(int, resetPercent);
        QFETCH(int, streams);
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        const testsupport::TlsFiles tls =
            testsupport::makeTestCertificates(dir.filePath(QStringLiteral("tls")),
                                              QStringLiteral("127.0.0.1"));
        QVERIFY(!tls.caFile.isEmpty());
        QList<testsupport::FileSpec> release = installation.filesOf(v2);
        QRandomGenerator random(29);
        for (int i = 0; i < files; ++i) {
            QByteArray content(64 + i % 200, Qt::Uninitialized);
            random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
            release.append({QStringLiteral("data/%1/%2.bin").arg(i % 20).arg(i), content});
        }
        FeedServer server;
        testsupport::ServerOptions options;
        options.http2 = true;
        options.detailLog = true;
        options.keepaliveRequests = keepaliveRequests;
        options.maxStreams = maxStreams;
        options.resetBlobsPercent = resetPercent;
        QCOMPARE(publishAndServe(server, dir.path(), release, v2.version, nullptr, &tls, options),
                 QString());

        const FetchRun download = runFetch(
            {QStringLiteral("download"), QStringLiteral("--stage"),
             dir.filePath(QStringLiteral("download")), QStringLiteral("--feed"),
             QStringLiteral("https://127.0.0.1:%1").arg(server.port()), QStringLiteral("--root"),
             installation.root(), QStringLiteral("--ca-file"), tls.caFile,
             QStringLiteral("--streams"), QString::number(streams)});
        QVERIFY2(download.exitCode == 0, qPrintable(describe(download)));
        const int fetched = download.json.value(QStringLiteral("filesFetched")).toInt();
        QVERIFY2(fetched > files, qPrintable(describe(download)));
        QCOMPARE(fetched, download.json.value(QStringLiteral("filesToFetch")).toInt());

        // The server did hold the client to it, over HTTP/2: connections closed after their
        // requests, streams reset.
        QSet<qint64> connections;
        int answered = 0, reset = 0;
        for (const testsupport::DetailLogEntry &entry : server.detailLog(fetched + 1)) {
            if (entry.uri.startsWith(u"/blobs/") && entry.protocol == u"HTTP/2.0") {
                connections << entry.connection;
                ++(entry.status == 444 ? reset : answered);
            }
        }
        QVERIFY2(answered >= fetched, qPrintable(QString::number(answered)));
        if (keepaliveRequests > 0)
            QVERIFY(connections.size() * keepaliveRequests >= answered);
        if (resetPercent > 0)
            QVERIFY2(reset * 100 >= answered * resetPercent / 2, qPrintable(QString::number(reset)));
    }
};

QTEST_GUILESS_MAIN(FeedEndToEnd)
#include "tst_feed_e2e.moc"
