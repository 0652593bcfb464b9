// The application side against real parts: feeds made by vellumix-publish and served by nginx,
// the stand-in application and the guide's program updating themselves through the client library
// with the real updater, vellumix-fetch over plain http, HTTPS, HTTP/2, private feeds and proxies,
// interrupted and tampered transfers. The scenarios are the table of feedscenarios.cpp, which the
// Wine suite (tests/windows) runs with the Windows programs as well; what is Linux's alone (the
// HTTP/2 server limits and many requests at once, a rollout over the feed, the texts of
// vellumix-fetch's refusals in English) is tested here beside them.
#include "feed.h"
#include "feedscenarios.h"
#include "feedserver.h"
#include "installation.h"
#include "rolloutcohort.h"
#include "rolloutstatus.h"
#include "stage.h"
#include "updatehistory.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <memory>

using namespace e2e;
using testsupport::AccessLogEntry;
using testsupport::FeedServer;

namespace {

const AppVersion v1 = versionOf(QStringLiteral("1.0.0"), 1);
const AppVersion v2 = versionOf(QStringLiteral("2.0.0"), 2);

// Publishes `files` as version 2 into `dir`/feed with the release tool and serves the feed (over
// https with `tls`); what went wrong, empty when nothing.
QString publishAndServe(FeedServer &server, const QString &dir, const QList<testsupport::FileSpec> &files,
                        const testsupport::TlsFiles *tls = nullptr, const testsupport::ServerOptions &options = {})
{
    const QString published = publishFeed(dir + QStringLiteral("/feed"), files, v2);
    if (!published.isEmpty())
        return published;
    return server.start(dir + QStringLiteral("/feed"), tls, options) ? QString() : server.errorText();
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

    // The application side's scenarios, shared with the Wine suite.
    void scenario_data() { addFeedScenarioRows(); }

    void scenario()
    {
        QFETCH(int, scenario);
        const FeedScenario &row = feedScenarios().at(scenario);
        if (!row.notNative.isEmpty())
            QSKIP(qPrintable(QStringLiteral("not on Linux: ") + row.notNative));
        Installation installation;
        runFeedScenario(installation, row, Platform::Native);
    }

    /*
        What a script meets when it writes vellumix-fetch's command line wrong: the version, and
        usage errors (64) that say what to write, in English (the Windows program runs on a
        Chinese Windows, and says it in Chinese). Secrets stay out of every message.
    */
    void fetchToolRefusalsShowNoSecret()
    {
        Installation installation;
        installation.install(v1);
        QTemporaryDir dir;
        FeedServer server;
        QCOMPARE(publishAndServe(server, dir.path(), installation.filesOf(v2)), QString());
        const QStringList feed{QStringLiteral("--feed"),     server.baseUrl(),
                               QStringLiteral("--root"),     installation.root(),
                               QStringLiteral("--sequence"), QStringLiteral("1")};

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
            const RunResult run = installation.runFetch(arguments);
            QVERIFY2(run.exitCode == exitCode && (run.output + run.errorOutput).contains(says), qPrintable(describe(run)));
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
            QProcessEnvironment environment;
            if (!leak.credentials.isEmpty())
                environment.insert(QStringLiteral("VELLUMIX_FEED_CREDENTIALS"), leak.credentials);
            const RunResult run = installation.runFetch(leak.arguments, environment);
            const QString shown = run.output + run.errorOutput;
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
        QCOMPARE(publishAndServe(server, dir.path(), files, &tls, options),
                 QString());
        const QStringList feed{QStringLiteral("--feed"),
                               QStringLiteral("https://127.0.0.1:%1").arg(server.port()),
                               QStringLiteral("--root"), installation.root(),
                               QStringLiteral("--ca-file"), tls.caFile,
                               QStringLiteral("--connections"), QString::number(kConnections)};

        const RunResult download = installation.runFetch(
            QStringList{QStringLiteral("download"), QStringLiteral("--stage"), dir.filePath(QStringLiteral("download"))}
            + feed);
        QVERIFY2(download.exitCode == 0, qPrintable(describe(download)));
        const int fetched = jsonOf(download).value(QStringLiteral("filesFetched")).toInt();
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
        const RunResult check = installation.runFetch(QStringList{QStringLiteral("check")} + feed);
        QVERIFY2(check.exitCode == 0, qPrintable(describe(check)));
        QCOMPARE(jsonOf(check).value(QStringLiteral("sequence")).toInt(), 2);
        const QList<testsupport::DetailLogEntry> log = server.detailLog(1);
        QCOMPARE(log.size(), 1);
        QCOMPARE(log.first().status, 304);
        const qint64 onTheWire = log.first().requestBytes + log.first().sentBytes;
        QVERIFY2(onTheWire < 2048, qPrintable(QString::number(onTheWire)));
        qInfo("unchanged check: %lld bytes of request, %lld of answer", log.first().requestBytes,
              log.first().sentBytes);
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
            return installation.runFetch(QStringList{QStringLiteral("check"), QStringLiteral("--feed"), url,
                                                     QStringLiteral("--root"), root, QStringLiteral("--ca-file"),
                                                     tls.caFile, QStringLiteral("--sequence"),
                                                     QString::number(sequence)}
                                         + extra);
        };
        const auto rolloutOf = [](const RunResult &run) {
            return QString::fromUtf8(QJsonDocument(jsonOf(run).value(QStringLiteral("rollout")).toObject())
                                         .toJson(QJsonDocument::Compact));
        };
        QStringList inside, outside;
        for (int i = 0; i < 3; ++i) {
            inside << installationPlaced(QStringLiteral("in-%1").arg(i), true);
            outside << installationPlaced(QStringLiteral("out-%1").arg(i), false);
        }
        for (const QString &root : std::as_const(inside)) {
            const RunResult run = check(root, 1);
            QVERIFY2(run.exitCode == 0 && jsonOf(run).value(QStringLiteral("sequence")).toInt() == 2,
                     qPrintable(describe(run)));
            QCOMPARE(rolloutOf(run), QStringLiteral("{\"offered\":true,\"percent\":10}"));
        }
        for (const QString &root : std::as_const(outside)) {
            const RunResult run = check(root, 1);
            QVERIFY2(run.exitCode == 10 && !jsonOf(run).value(QStringLiteral("update")).toBool(),
                     qPrintable(describe(run)));
            QCOMPARE(rolloutOf(run), QStringLiteral("{\"offered\":false,\"percent\":10}"));
        }
        // Older than the fallback: sequence 1 meanwhile, from its history file.
        server.clearAccessLog();
        RunResult run = check(outside.first(), 0);
        QVERIFY2(run.exitCode == 0 && jsonOf(run).value(QStringLiteral("sequence")).toInt() == 1,
                 qPrintable(describe(run)));
        QCOMPARE(rolloutOf(run), QStringLiteral("{\"fallbackFor\":2,\"offered\":false,\"percent\":10}"));
        QVERIFY(requestsOf(server.accessLog(2)).contains(QStringLiteral("GET /stable/releases/1.json 200 -")));
        // A person's "check now".
        run = check(outside.first(), 1, {QStringLiteral("--ignore-rollout")});
        QVERIFY2(run.exitCode == 0 && jsonOf(run).value(QStringLiteral("sequence")).toInt() == 2,
                 qPrintable(describe(run)));

        // The release reaches this installation (asked for explicitly), fails and is rolled back;
        // the next checks report it, once.
        const QStringList reporting{QStringLiteral("--send-reports")};
        run = installation.runFetch({QStringLiteral("apply"), QStringLiteral("--feed"), url, QStringLiteral("--root"),
                                     installation.root(), QStringLiteral("--ca-file"), tls.caFile,
                                     QStringLiteral("--sequence"), QStringLiteral("1"), QStringLiteral("--stage"),
                                     dir.filePath(QStringLiteral("download")), QStringLiteral("--wait"),
                                     QStringLiteral("--ignore-rollout"), QStringLiteral("--quiet")});
        QVERIFY2(run.exitCode == 4, qPrintable(describe(run)));
        const QString reportsLog = server.runDir() + QStringLiteral("/reports.log");
        QVERIFY(!QFileInfo::exists(reportsLog) || testsupport::readFile(reportsLog).isEmpty());
        const auto reportOf = [](const RunResult &run) {
            return jsonOf(run).value(QStringLiteral("report")).toObject();
        };
        // A report that cannot go (the proxy named is down, and the check fails with it) is
        // said so beside the check's failure, and kept for the next check.
        run = check(installation.root(), 1,
                    reporting + QStringList{QStringLiteral("--proxy"), QStringLiteral("http://127.0.0.1:9"),
                                            QStringLiteral("--check-timeout"), QStringLiteral("5")});
        QVERIFY2(run.exitCode == 11 && jsonOf(run).contains(QStringLiteral("error"))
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
            QVERIFY2(run.exitCode == 10 && jsonOf(run).contains(QStringLiteral("failedHere")),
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
        QVERIFY2(run.exitCode == 0 && jsonOf(run).value(QStringLiteral("sequence")).toInt() == 1,
                 qPrintable(describe(run)));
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
        QCOMPARE(publishAndServe(server, dir.path(), release, &tls, options),
                 QString());

        const RunResult download = installation.runFetch(
            {QStringLiteral("download"), QStringLiteral("--stage"),
             dir.filePath(QStringLiteral("download")), QStringLiteral("--feed"),
             QStringLiteral("https://127.0.0.1:%1").arg(server.port()), QStringLiteral("--root"),
             installation.root(), QStringLiteral("--ca-file"), tls.caFile,
             QStringLiteral("--streams"), QString::number(streams)});
        QVERIFY2(download.exitCode == 0, qPrintable(describe(download)));
        const int fetched = jsonOf(download).value(QStringLiteral("filesFetched")).toInt();
        QVERIFY2(fetched > files, qPrintable(describe(download)));
        QCOMPARE(fetched, jsonOf(download).value(QStringLiteral("filesToFetch")).toInt());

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
