#include <vellumix/updateclient.h>

#include "downloadsession.h"
#include "feedsource.h"
#include "fetchreply.h"
#include "manifestcache.h"
#include "memorysink.h"
#include "fileio.h"
#include "releasecheck.h"
#include "stagearea.h"
#include "updatehistory.h"
#include "updateplan.h"
#include "updateprotocol.h"
#include "workerthread.h"

#include <vellumix/startup.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>

namespace vellumix {

namespace {

void registerTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<vellumix::UpdateFailure>();
        qRegisterMetaType<vellumix::DownloadProgress>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Compares the verified manifest with the installation; runs on the worker thread.
std::shared_ptr<UpdatePlan> compareWithInstallation(const QByteArray &envelope,
                                                    const UpdateClientSettings &settings,
                                                    const QString &stagingDirectory,
                                                    const std::atomic<bool> &cancelled,
                                                    UpdateFailure *failure)
{
    auto plan = std::make_shared<UpdatePlan>();
    ReleaseCheck release = checkRelease(envelope, settings.channel);
    if (!release.failure.ok()) {
        *failure = release.failure;
        return nullptr;
    }
    plan->manifest = std::move(release.manifest);
    const std::optional<InstalledRelease> installed = installedRelease(settings.programRoot);
    plan->installedSequence = installed ? installed->sequence : settings.builtInSequence;
    for (const ManifestFile &file : std::as_const(plan->manifest.files)) {
        plan->releaseBytes += file.size;
        plan->releasePackedBytes += file.packedSize;
    }
    // Downgrades and re-installs are never offered: only a higher sequence is an update.
    plan->available = plan->manifest.sequence > plan->installedSequence;
    if (!plan->available) {
        // Nothing the feed offers needs the stage any more: what it holds is installed now, or
        // was withdrawn.
        StageArea::removeStage(stagingDirectory);
        return plan;
    }
    // A release that failed here is not taken again by itself: without this an update that is
    // rolled back would be fetched and installed again at every start.
    if (const std::optional<UpdateOutcome> failed =
            failedRelease(readUpdateHistory(settings.programRoot), settings.channel,
                          plan->manifest.sequence, plan->manifest.version)) {
        plan->failedHere = *failed;
        plan->available = false;
    }
    const QDir root(settings.programRoot);
    // The deltas by path; a build without them ignores the member.
    QHash<QString, QList<ReleaseDelta>> deltasOf;
#ifdef VELLUMIX_CLIENT_DELTAS
    for (const ReleaseDelta &delta : std::as_const(release.deltas))
        deltasOf[delta.path].append(delta);
#endif
    // Files of the same content share one job, which travels once: as a delta when its first file
    // has one that applies, as the whole blob otherwise.
    QHash<QByteArray, bool> jobs; // packed digest -> whether the job is a delta's
    for (const ManifestFile &file : std::as_const(plan->manifest.files)) {
        if (cancelled.load()) {
            *failure = {UpdateFailureReason::Cancelled, QString()};
            return nullptr;
        }
        const QString installedCopy = root.filePath(file.path);
        const QFileInfo info(installedCopy);
        const QList<ReleaseDelta> deltas = deltasOf.value(file.path);
        // A size that differs settles it without reading the file, unless a delta may apply to it.
        QByteArray installedSha256;
        if (info.isFile() && (info.size() == file.size || !deltas.isEmpty()))
            installedSha256 = fileSha256Hex(installedCopy);
        if (info.isFile() && info.size() == file.size && installedSha256 == file.sha256)
            continue;
        plan->filesToFetch.append(file);
        for (const ReleaseDelta &delta : deltas) {
            if (!installedSha256.isEmpty() && delta.baseSha256 == installedSha256) {
                plan->deltas.insert(file.path, delta);
                break;
            }
        }
        auto job = jobs.constFind(file.packedSha256);
        if (job == jobs.constEnd()) {
            const auto delta = plan->deltas.constFind(file.path);
            const bool asDelta = delta != plan->deltas.constEnd();
            job = jobs.insert(file.packedSha256, asDelta);
            plan->fetchPackedBytes += asDelta ? delta->packedSize : file.packedSize;
        }
        if (*job)
            ++plan->filesAsDeltas;
        plan->fetchUnpackedBytes += file.size;
    }
    return plan;
}

// The check's one fetch of the manifest, while it runs: the client's only FetchReply child.
FetchReply *manifestFetchOf(QObject *client)
{
    return client->findChild<FetchReply *>(QString(), Qt::FindDirectChildrenOnly);
}

void dropManifestFetch(QObject *client)
{
    if (FetchReply *fetch = manifestFetchOf(client)) {
        fetch->disconnect(client);
        fetch->abort();
        fetch->setParent(nullptr);
        fetch->deleteLater();
    }
}

} // namespace

QString withoutUserInfo(const QString &text)
{
    // "scheme://user:password@host" in any URL of the text, also in Qt's own error strings.
    static const QRegularExpression userInfo(QStringLiteral("\\b([A-Za-z][A-Za-z0-9+.-]*://)[^/\\s@]*@"));
    QString cleaned = text;
    return cleaned.replace(userInfo, QStringLiteral("\\1"));
}

QUrl feedUrlFromUserInput(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http" || scheme == u"https")
        return url.host().isEmpty() ? QUrl() : url;
    if (scheme == u"file")
        return url.isLocalFile() ? url : QUrl();
    // A drive letter reads as a one-letter scheme; anything else with a scheme is refused.
    if (scheme.size() > 1 || text.isEmpty())
        return QUrl();
    return QUrl::fromLocalFile(QFileInfo(text).absoluteFilePath());
}

bool isValidChannelName(const QString &channel)
{
    return protocol::isValidChannelName(channel);
}

QString defaultStagingDirectory(const QString &channel)
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty() || QCoreApplication::applicationName().isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
            + QStringLiteral("/vellumix");
    return base + QStringLiteral("/update-stage/") + channel;
}

// --- UpdateInfo -------------------------------------------------------------------------------

UpdateInfo::UpdateInfo() = default;
UpdateInfo::~UpdateInfo() = default;
UpdateInfo::UpdateInfo(const UpdateInfo &other) = default;
UpdateInfo &UpdateInfo::operator=(const UpdateInfo &other) = default;
UpdateInfo::UpdateInfo(std::shared_ptr<const UpdatePlan> plan) : d(std::move(plan)) {}

bool UpdateInfo::isValid() const { return d != nullptr; }
bool UpdateInfo::isAvailable() const { return d && d->available; }
bool UpdateInfo::hasFailedHere() const { return d && d->failedHere.failed(); }
UpdateOutcome UpdateInfo::failedHere() const { return d ? d->failedHere : UpdateOutcome(); }
QString UpdateInfo::version() const { return d ? d->manifest.version : QString(); }
qint32 UpdateInfo::sequence() const { return d ? d->manifest.sequence : 0; }
QString UpdateInfo::notes() const { return d ? d->manifest.notes : QString(); }
qint32 UpdateInfo::installedSequence() const { return d ? d->installedSequence : 0; }
int UpdateInfo::fileCount() const { return d ? int(d->manifest.files.size()) : 0; }
int UpdateInfo::filesToFetch() const { return d ? int(d->filesToFetch.size()) : 0; }
QStringList UpdateInfo::pathsToFetch() const
{
    QStringList paths;
    if (d) {
        for (const ManifestFile &file : d->filesToFetch)
            paths << file.path;
    }
    return paths;
}
int UpdateInfo::filesAsDeltas() const { return d ? d->filesAsDeltas : 0; }
qint64 UpdateInfo::downloadBytes() const { return d ? d->fetchPackedBytes : 0; }
qint64 UpdateInfo::downloadUnpackedBytes() const { return d ? d->fetchUnpackedBytes : 0; }
qint64 UpdateInfo::releaseBytes() const { return d ? d->releaseBytes : 0; }
qint64 UpdateInfo::releasePackedBytes() const { return d ? d->releasePackedBytes : 0; }

// --- UpdateOperation ----------------------------------------------------------------------------

UpdateOperation::UpdateOperation(UpdateClient *client) : QObject(client), m_client(client) {}

// Deleting a running request cancels it, as deleting a network reply aborts it.
UpdateOperation::~UpdateOperation()
{
    if (m_state == State::Running && m_client)
        m_client->abort(this);
}

void UpdateOperation::cancel()
{
    if (m_state != State::Running)
        return;
    m_client->abort(this);
    finish({UpdateFailureReason::Cancelled, QString()});
}

void UpdateOperation::finish(const UpdateFailure &failure)
{
    if (m_state != State::Running)
        return;
    m_failure = failure;
    // A feed address may carry a user name and password; the detail goes to logs and screens.
    m_failure.detail = withoutUserInfo(failure.detail);
    m_state = failure.ok() ? State::Succeeded : State::Failed;
    QMetaObject::invokeMethod(this, &UpdateOperation::finished, Qt::QueuedConnection);
}

// --- UpdateClient -----------------------------------------------------------------------------

UpdateClient::UpdateClient(UpdateClientSettings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    registerTypes();
    if (m_settings.programRoot.isEmpty())
        m_settings.programRoot = QCoreApplication::applicationDirPath();
    m_settings.programRoot = QFileInfo(m_settings.programRoot).absoluteFilePath();
    m_source = createFeedSource(m_settings, this);
    m_worker = std::make_unique<WorkerThread>();
    m_session = new DownloadSession(m_settings, m_source, this);
    m_checkDeadline = new QTimer(this);
    m_checkDeadline->setSingleShot(true);
    connect(m_checkDeadline, &QTimer::timeout, this, [this] {
        if (!m_check)
            return;
        ++m_checkGeneration; // an answer still on its way is dropped
        *m_checkCancelled = true;
        if (const FetchReply *fetch = manifestFetchOf(this); fetch && !fetch->lastTryFailure().ok())
            m_lastCheckFailure = fetch->lastTryFailure();
        dropManifestFetch(this);
        UpdateFailure failure{UpdateFailureReason::FeedUnreachable,
                              QStringLiteral("the check did not end within %1 ms")
                                  .arg(m_settings.checkTimeoutMs)};
        if (!m_lastCheckFailure.ok())
            failure.detail += QStringLiteral("; the last try: ") + m_lastCheckFailure.detail;
        finishCheck(failure, nullptr);
    });
    connect(m_session, &DownloadSession::progress, this, &UpdateClient::onDownloadProgress);
    connect(m_session, &DownloadSession::finished, this, &UpdateClient::onDownloadFinished);
}

UpdateClient::~UpdateClient()
{
    if (m_checkCancelled)
        *m_checkCancelled = true;
    ++m_checkGeneration;
    dropManifestFetch(this);
    m_session->disconnect(this);
    m_session->cancel();
    // The requests are children and go with the client; they are no longer running.
    for (UpdateOperation *operation : findChildren<UpdateOperation *>(Qt::FindDirectChildrenOnly))
        operation->m_client = nullptr;
    m_worker.reset();
    delete m_session; // before the connection it uses
    m_session = nullptr;
}

QString UpdateClient::stagingDirectory() const
{
    return m_settings.stagingDirectory.isEmpty() ? defaultStagingDirectory(m_settings.channel)
                                                 : m_settings.stagingDirectory;
}

bool UpdateClient::isBusy() const
{
    return m_check || m_download;
}

template<typename Operation>
Operation *UpdateClient::refused(Operation *operation, UpdateFailureReason reason,
                                 const QString &detail)
{
    operation->finish({reason, detail});
    return operation;
}

UpdateCheck *UpdateClient::check()
{
    auto *check = new UpdateCheck(this);
    if (isBusy())
        return refused(check, UpdateFailureReason::Busy, QStringLiteral("check while busy"));
    const QUrl &feed = m_settings.feed;
    if (!feed.isValid() || (!feed.isLocalFile() && feed.scheme() != u"http" && feed.scheme() != u"https"))
        return refused(check, UpdateFailureReason::InvalidFeed,
                       feed.toString(QUrl::RemoveUserInfo));
    if (!protocol::isValidChannelName(m_settings.channel))
        return refused(check, UpdateFailureReason::InvalidFeed,
                       QStringLiteral("channel \"%1\"").arg(m_settings.channel));
    m_check = check;
    m_checkUsesCache = true;
    m_lastCheckFailure = UpdateFailure();
    ++m_checkGeneration;
    m_checkCancelled = std::make_shared<std::atomic<bool>>(false);
    // However the server answers (slowly, never, with errors worth a retry), the check ends by
    // then: the deadlines of each try and the waits between them add up to more.
    m_checkDeadline->start(m_settings.checkTimeoutMs);
    fetchManifest();
    return check;
}

void UpdateClient::fetchManifest()
{
    /*
        A conditional request when a verified manifest is kept: an unchanged feed answers 304 and
        the kept manifest is used, verified again as if it had just arrived. Only validators of a
        manifest that verified are ever sent.
    */
    const ManifestCache cache(m_settings.manifestCacheDirectory, m_settings.feed,
                              m_settings.channel);
    const KeptManifest kept = m_checkUsesCache ? cache.load() : KeptManifest();
    FetchOptions options;
    if (kept.hasValidators()) {
        if (!kept.etag.isEmpty())
            options.conditionalHeaders.append({"If-None-Match", kept.etag});
        if (!kept.lastModified.isEmpty())
            options.conditionalHeaders.append({"If-Modified-Since", kept.lastModified});
    }
    // The whole request has a deadline: a server that sends a byte now and then does not hold
    // the check beyond it; and its answer must begin as a blob's must.
    options.deadlines.headerMs = m_settings.headerTimeoutMs;
    options.deadlines.wholeMs = m_settings.manifestTimeoutMs;
    options.retries = m_settings.retries;
    options.retryDelayMs = m_settings.retryDelayMs;
    // The manifest is read with the same bound as the updater's; a longer answer is cut off at
    // its first byte beyond it.
    auto sink = std::make_shared<MemorySink>(protocol::feedManifestPath(m_settings.channel),
                                             kManifestMaxBytes,
                                             UpdateFailureReason::ManifestRejected);
    auto *fetch = new FetchReply(m_source, sink, {m_worker.get(), this}, options, this);
    connect(fetch, &FetchReply::finished, this, [this, fetch, sink, kept] {
        const FetchVerdict verdict = fetch->verdict();
        const UpdateFailure lastTry = fetch->lastTryFailure();
        fetch->setParent(nullptr);
        fetch->deleteLater();
        if (!lastTry.ok())
            m_lastCheckFailure = lastTry;
        if (!m_check)
            return;
        if (!verdict.failure.ok())
            return finishCheck(verdict.failure, nullptr);
        if (verdict.notModified)
            return evaluate(kept.envelope, verdict.etag.isEmpty() ? kept.etag : verdict.etag,
                            verdict.lastModified.isEmpty() ? kept.lastModified : verdict.lastModified,
                            true);
        evaluate(sink->bytes(), verdict.etag, verdict.lastModified);
    });
    fetch->start();
}

void UpdateClient::evaluate(const QByteArray &envelope, const QByteArray &etag,
                            const QByteArray &lastModified, bool kept)
{
    const quint64 generation = m_checkGeneration;
    const UpdateClientSettings settings = m_settings;
    const std::shared_ptr<std::atomic<bool>> cancelled = m_checkCancelled;
    const QString stage = stagingDirectory();
    m_worker->post([this, envelope, etag, lastModified, kept, settings, stage, cancelled,
                    generation] {
        UpdateFailure failure;
        std::shared_ptr<const UpdatePlan> plan =
            compareWithInstallation(envelope, settings, stage, *cancelled, &failure);
        const ManifestCache cache(settings.manifestCacheDirectory, settings.feed, settings.channel);
        const bool verified = plan != nullptr;
        // A kept manifest below a release this client has verified before is an old one kept by
        // mistake or planted: the feed is asked in full, which a publisher's deliberate rollback
        // passes.
        const bool superseded = kept && verified
            && plan->manifest.sequence < cache.load().highestSequence;
        // (A feed that is a folder gives no validators: nothing of it is kept.)
        if (verified && !superseded && (!etag.isEmpty() || !lastModified.isEmpty()))
            cache.store({envelope, etag, lastModified}, plan->manifest.sequence);
        // A kept manifest that no longer verifies is dropped, and the check asks for the manifest
        // in full: the cache is never the reason a check fails.
        const bool refetch = kept
            && ((!verified && failure.reason != UpdateFailureReason::Cancelled) || superseded);
        if (refetch && !superseded)
            cache.drop();
        deliver(this, [this, plan, failure, generation, refetch] {
            if (generation != m_checkGeneration || !m_check)
                return;
            if (refetch) {
                m_checkUsesCache = false;
                return fetchManifest();
            }
            finishCheck(failure, plan);
        });
    });
}

void UpdateClient::finishCheck(const UpdateFailure &failure, std::shared_ptr<const UpdatePlan> plan)
{
    m_checkDeadline->stop();
    UpdateCheck *check = std::exchange(m_check, nullptr);
    if (failure.ok())
        check->m_update = UpdateInfo(std::move(plan));
    check->finish(failure);
}

UpdateDownload *UpdateClient::download(const UpdateInfo &update, FailedReleasePolicy policy)
{
    auto *download = new UpdateDownload(this, update, stagingDirectory());
    if (isBusy())
        return refused(download, UpdateFailureReason::Busy, QStringLiteral("download while busy"));
    if (update.hasFailedHere() && policy == FailedReleasePolicy::Skip)
        return refused(download, UpdateFailureReason::FailedHere,
                       QStringLiteral("%1 (sequence %2) %3 here: %4")
                           .arg(update.version())
                           .arg(update.sequence())
                           .arg(update.failedHere().resultName(),
                                update.failedHere().reasonName()));
    if (!update.isAvailable() && !update.hasFailedHere())
        return refused(download, UpdateFailureReason::NotStaged,
                       QStringLiteral("no update to download"));
    m_download = download;
    m_session->start(update.d, download->m_stagingDirectory);
    return download;
}

void UpdateClient::onDownloadProgress(const DownloadProgress &progress)
{
    if (!m_download)
        return;
    m_download->m_progress = progress;
    emit m_download->progressChanged(progress);
}

void UpdateClient::onDownloadFinished(const DownloadReport &report)
{
    UpdateDownload *download = std::exchange(m_download, nullptr);
    if (!download)
        return;
    download->m_bytesTransferred = report.bytesTransferred;
    download->m_filesFetched = report.filesFetched;
    download->m_filesAlreadyStaged = report.filesAlreadyStaged;
    download->m_filesFromDeltas = report.filesFromDeltas;
    download->finish(report.failure);
}

void UpdateClient::abort(UpdateOperation *operation)
{
    if (operation == m_check) {
        *m_checkCancelled = true;
        ++m_checkGeneration;
        dropManifestFetch(this);
        m_check = nullptr;
        m_checkDeadline->stop();
    } else if (operation == m_download) {
        m_download = nullptr; // the session's own end is not reported to it any more
        m_session->cancel();
    }
}

void UpdateClient::cancel()
{
    if (m_check)
        m_check->cancel();
    if (m_download)
        m_download->cancel();
}

} // namespace vellumix
