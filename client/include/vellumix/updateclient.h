// The application's side of an update: check a feed, download and verify what changed into a
// staging directory, then start the updater (see startup.h) and quit.
//
// UpdateClient is driven by the event loop of the thread it lives in. Each request answers with
// its own object, as a network request answers with its reply: check() gives an UpdateCheck,
// download() an UpdateDownload. The object is a child of the client; it reports progress and its
// end through its own signals, always from the event loop (never from inside the call that
// started or cancelled it), and the application deletes it with deleteLater() once it has read
// it. Nothing the client does blocks its thread for longer than one piece of a transfer: the
// digests of whole files are computed on worker threads.
//
//     auto *check = client.check();
//     connect(check, &UpdateCheck::finished, this, [=] {
//         check->deleteLater();
//         if (check->failure().ok() && check->update().isAvailable()) {
//             auto *download = client.download(check->update());
//             connect(download, &UpdateDownload::progressChanged, ...);
//             connect(download, &UpdateDownload::finished, ...); // then startUpdater(...); quit
//         }
//     });
#pragma once

#include <vellumix/updatefailure.h>
#include <vellumix/updateoutcome.h>

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>

namespace vellumix {

struct UpdateClientSettings
{
    // The feed: an http or https URL, or a local directory (a path or a file: URL), holding
    // "<channel>/manifest.json" and "blobs/<packedSha256>".
    QUrl feed;
    QString channel = QStringLiteral("stable");
    // The installed program: its root (empty: the folder of the running program), and the
    // sequence this build was released with, used when the root has no installed record yet (a
    // fresh installation).
    QString programRoot;
    qint32 builtInSequence = 0;
    // Where downloads are staged; empty: defaultStagingDirectory(channel, programRoot).
    QString stagingDirectory;
    // Where the last verified manifest of each feed and channel is kept, so that a check of an
    // unchanged feed costs a 304 answer; empty: a per-user folder under the cache location
    // (".../update-manifests"). What is kept there is verified again before every use.
    QString manifestCacheDirectory;
    int connections = 4;                       // HTTP/1.1 connections (transfers at once)
    // Over HTTP/2 (negotiated for https when the server offers it) many files stream on one
    // connection at once: at most this many requests are open then.
    int http2Streams = 32;
    QList<QSslCertificate> extraCaCertificates; // trusted besides the system's
    // Deadlines: a server that answers slowly or never stops cannot hold a check or a download.
    int transferTimeoutMs = 30000;             // a transfer that receives nothing this long fails
    int manifestTimeoutMs = 60000;             // the whole manifest request, headers to last byte
    int headerTimeoutMs = 15000;               // from a request to its response headers (the
                                               // manifest's and every blob's)
    int checkTimeoutMs = 120000;               // the whole check, every try and wait included
    qint64 minimumBytesPerSecond = 1024;       // a file slower than this over rateWindowMs fails
    int rateWindowMs = 30000;
    int retries = 4;                           // further tries after a transient failure
    int retryDelayMs = 500;                    // first back-off; doubles with each retry
    int progressIntervalMs = 250;              // at most this often a progress signal
    // A release being rolled out reaches a share of the installations (its percentage); the
    // others hear that it is not offered to them yet. A person's explicit "check now" sets this:
    // the release is taken at any percentage above 0. A halted release (0 %) stays halted.
    bool ignoreRollout = false;
    // Outcome reports: when the release names an address for them, the next check after an
    // update ended sends one request there with the release's channel and sequence, the outcome
    // (confirmed, rolled back with the reason, recovered) and a one-way hash of this
    // installation's random id; nothing else, and each outcome once (outcomeReportStatus() says
    // whether it arrived, and why not). Off unless the application turns it on (see
    // docs/integration.md).
    bool sendOutcomeReports = false;

    // The network (see docs/networks.md). The proxy of every request, the feed's and the outcome
    // reports': QNetworkProxy::DefaultProxy (the default) takes the system's proxy settings (on
    // Windows its Internet settings, elsewhere the proxy variables of the environment);
    // QNetworkProxy::NoProxy connects directly; an HttpProxy or Socks5Proxy with a host and a
    // port is used as given, with its own user and password when it has them. Qt's
    // application-wide proxy is left alone either way.
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::DefaultProxy);
    // The credentials a proxy that asks for them (HTTP 407) is given when the proxy chosen above
    // carries none of its own (the system's proxy, say).
    QString proxyUser;
    QString proxyPassword;
    // A private feed: HTTP Basic credentials, and further request headers (a bearer token, say),
    // that go with every request to the feed's own origin (its scheme, host and port) and to no
    // other: a redirect to another host is followed without them, and outcome reports never
    // carry them. The headers the client sets itself (Range, If-None-Match, Accept-Encoding and
    // the connection's own) cannot be replaced; a check with such a header, or one that is no
    // valid HTTP header, fails with InvalidFeed.
    QString feedUser;
    QString feedPassword;
    QList<QPair<QByteArray, QByteArray>> feedHeaders;
};

// A feed address as a user or a script gives it: an http(s) URL, a file: URL or a local path.
// Answers an invalid QUrl for anything else.
QUrl feedUrlFromUserInput(const QString &text);
// `text` with the user information of every URL in it removed ("https://user:pass@host/" reads
// "https://host/"): what may go into a log or onto a screen. Every failure detail of the client
// has passed through it.
QString withoutUserInfo(const QString &text);
// 1 to 32 of a-z, 0-9 and "-", and not "blobs" (the feed's folder of packed files).
bool isValidChannelName(const QString &channel);
// A per-user folder under the cache location, one per program root and channel; the program
// folder need not be writable. `programRoot` empty: the folder of the running program.
QString defaultStagingDirectory(const QString &channel, const QString &programRoot = QString());

class UpdatePlan;

// What a check found: the release the feed offers and what it costs to fetch. A value; copies
// share the verified release they describe. Only an UpdateInfo that a check gave can be
// downloaded.
class UpdateInfo
{
public:
    UpdateInfo();
    ~UpdateInfo();
    UpdateInfo(const UpdateInfo &other);
    UpdateInfo &operator=(const UpdateInfo &other);

    // True when it describes a verified release (a check that succeeded).
    bool isValid() const;
    // True when that release is newer than the installed one and has not failed here before:
    // an update to download.
    bool isAvailable() const;
    // True when that release is newer, but failed on this computer before (it was rolled back,
    // recovered or not installed): it is not taken again by itself. A person may ask for it again
    // (download() with FailedReleasePolicy::Retry, then startUpdater() with the same).
    bool hasFailedHere() const;
    // How it failed here; not valid when it did not.
    UpdateOutcome failedHere() const;

    // The rollout of the channel's current release: the share of installations it is offered to,
    // 0 to 100 (100 when it is not being rolled out).
    int rolloutPercent() const;
    // False when the channel's current release is newer than the installed one but not offered
    // to this installation: it lies outside the rollout, or the rollout is halted (0). Such a
    // release is not available (see UpdateClientSettings::ignoreRollout).
    bool isOfferedHere() const;
    // True when this describes the channel's fallback rather than its current release: an
    // earlier release, offered to installations older than it while the current one is not
    // offered to them. It downloads and installs as any release does.
    bool isFallback() const;
    // True when this release is marked critical (a security fix): every installation takes it at
    // any rollout above 0 %, and an interface offers no way to skip it.
    bool isCritical() const;
    // The sequence of the channel's current release (that of this release unless isFallback()).
    qint32 currentSequence() const;

    QString version() const;
    qint32 sequence() const;
    QString notes() const;
    qint32 installedSequence() const;

    int fileCount() const;             // files in the release
    int filesToFetch() const;          // of those, the files whose installed copy differs
    QStringList pathsToFetch() const;  // their paths, as the release names them
    // Of those, the files that a delta against their installed copy brings (the release offers
    // one whose base is exactly that copy): it travels instead of the whole file.
    int filesAsDeltas() const;
    qint64 downloadBytes() const;      // what travels to fetch them (deltas where they apply)
    qint64 downloadUnpackedBytes() const; // what they unpack to
    qint64 releaseBytes() const;       // the whole release, unpacked
    qint64 releasePackedBytes() const; // the whole release, packed

private:
    friend class UpdateClient;
    friend class UpdateClientPrivate;
    explicit UpdateInfo(std::shared_ptr<const UpdatePlan> plan);
    std::shared_ptr<const UpdatePlan> d;
};

struct DownloadProgress
{
    qint64 bytesDone = 0;  // packed bytes received or found staged
    qint64 bytesTotal = 0;
    int filesDone = 0;
    int filesTotal = 0;
};

class UpdateClient;
class UpdateClientPrivate;
class UpdateOperationPrivate;

// One request of an UpdateClient. It runs from the moment the client made it until finished(),
// which comes exactly once, from the event loop.
class UpdateOperation : public QObject
{
    Q_OBJECT

public:
    enum class State { Running, Succeeded, Failed };
    Q_ENUM(State)

    ~UpdateOperation() override;

    State state() const;
    bool isFinished() const;
    // ok() unless the state is Failed; a cancelled request fails with Cancelled.
    UpdateFailure failure() const;

public Q_SLOTS:
    // Stops the request: it is Failed (Cancelled) when this returns; finished() still follows
    // from the event loop. What is complete in the stage stays. Nothing when it has finished.
    void cancel();

Q_SIGNALS:
    void finished();

protected:
    UpdateOperation(std::unique_ptr<UpdateOperationPrivate> d, UpdateClient *client);
    // What the request holds lives behind this pointer, so that the classes keep their size and
    // layout from one version of the library to the next (see docs/integration.md).
    std::unique_ptr<UpdateOperationPrivate> d_ptr;

private:
    friend class UpdateClient;
    friend class UpdateClientPrivate;
    Q_DISABLE_COPY_MOVE(UpdateOperation)
};

// The answer to UpdateClient::check().
class UpdateCheck : public UpdateOperation
{
    Q_OBJECT

public:
    ~UpdateCheck() override;
    // Valid once the check has succeeded.
    UpdateInfo update() const;

private:
    friend class UpdateClient;
    friend class UpdateClientPrivate;
    explicit UpdateCheck(UpdateClient *client);
};

// The answer to UpdateClient::download().
class UpdateDownload : public UpdateOperation
{
    Q_OBJECT

public:
    ~UpdateDownload() override;
    UpdateInfo update() const;
    DownloadProgress progress() const;
    // Holds manifest.json and files/ once the download has succeeded.
    QString stagingDirectory() const;
    qint64 bytesTransferred() const; // came over the network
    int filesFetched() const;        // fetched this time
    int filesAlreadyStaged() const;  // found verified, kept
    // Of the files fetched, those that came as a delta applied to the installed copy. A delta
    // that fails in any way is replaced by the whole file, so this may be below filesAsDeltas().
    int filesFromDeltas() const;

Q_SIGNALS:
    void progressChanged(const vellumix::DownloadProgress &progress);

private:
    friend class UpdateClient;
    friend class UpdateClientPrivate;
    UpdateDownload(UpdateClient *client, const UpdateInfo &update, const QString &stage);
};

class UpdateClient : public QObject
{
    Q_OBJECT

public:
    explicit UpdateClient(UpdateClientSettings settings, QObject *parent = nullptr);
    ~UpdateClient() override;

    const UpdateClientSettings &settings() const;
    QString stagingDirectory() const;
    // True while a check or a download runs; a request made then fails with Busy.
    bool isBusy() const;

    // Fetches and verifies the channel's manifest and compares it with the installation.
    UpdateCheck *check();
    // Fetches the files of `update` (from a check) into the staging directory. After any
    // interruption, a new download fetches only what is missing. A release that failed here
    // before is fetched only with FailedReleasePolicy::Retry (a person's "try again"); otherwise
    // the download fails with FailedHere.
    UpdateDownload *download(const UpdateInfo &update,
                             FailedReleasePolicy policy = FailedReleasePolicy::Skip);
    // Cancels whatever request runs (see UpdateOperation::cancel).
    void cancel();
    // Whether the outcome report that the last update of the program root owes has arrived, and
    // why the last try did not (see OutcomeReportStatus). Not valid while reports are off
    // (UpdateClientSettings::sendOutcomeReports) or when the last update owes none. Read from the
    // program root's record: what an earlier process or check tried counts too.
    OutcomeReportStatus outcomeReportStatus() const;

private:
    friend class UpdateOperation;
    friend class UpdateClientPrivate;
    std::unique_ptr<UpdateClientPrivate> d;
    Q_DISABLE_COPY_MOVE(UpdateClient)
};

} // namespace vellumix

Q_DECLARE_METATYPE(vellumix::DownloadProgress)
