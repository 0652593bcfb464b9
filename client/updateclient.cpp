#include <vellumix/updateclient.h>

#include "httpfeedsource.h"
#include "downloadsession.h"
#include "feedsource.h"
#include "fetchreply.h"
#include "manifestcache.h"
#include "memorysink.h"
#include "fileio.h"
#include "outcomereport.h"
#include "releasecheck.h"
#include "rolloutcohort.h"
#include "stagearea.h"
#include "updatehistory.h"
#include "updateplan.h"
#include "updateprotocol.h"
#include "updateclient_p.h"
#include "workerthread.h"

#include <vellumix/startup.h>

#include <QCoreApplication>
#include <QCryptographicHash>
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

// Whether the channel's current release reaches this installation: a halted release (0 %) none,
// a critical one or a person's explicit check every other, a partial one those whose place for it
// lies inside. An installation whose id cannot be kept is outside every partial rollout.
bool offeredHere(const protocol::RolloutMembers &rollout, const UpdateClientSettings &settings,
                 qint32 sequence)
{
    const int percent = rollout.percent();
    if (percent <= 0)
        return false;
    if (percent >= 100 || rollout.critical || settings.ignoreRollout)
        return true;
    const QString id = installationId(settings.programRoot);
    return !id.isEmpty()
        && insideRollout(rolloutPosition(id, feedIdentity(settings.feed), settings.channel, sequence),
                         percent);
}

/*
    Compares the verified manifest with the installation; runs on the worker thread. With
    `fallbackEnvelope` (the history file of the release that `envelope` names as its fallback,
    fetched because the current release is not offered here), the plan describes that release.
*/
std::shared_ptr<UpdatePlan> compareWithInstallation(const QByteArray &envelope,
                                                    const QByteArray &fallbackEnvelope,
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
    plan->currentSequence = release.manifest.sequence;
    plan->rolloutPercent = release.rollout.percent();
    const UpdateHistory history = readUpdateHistory(settings.programRoot);
    // The channel's current release, if it failed here: still reported when its fallback is
    // offered in its place.
    const std::optional<UpdateOutcome> currentFailed = failedRelease(
        history, settings.channel, release.manifest.sequence, release.manifest.version);
    if (!fallbackEnvelope.isEmpty()) {
        ReleaseCheck fallback = checkFallbackRelease(fallbackEnvelope, release, settings.channel);
        if (!fallback.failure.ok()) {
            *failure = fallback.failure;
            return nullptr;
        }
        plan->offeredHere = false;
        plan->isFallback = true;
        plan->voucherEnvelope = envelope;
        release = std::move(fallback);
    }
    plan->manifest = std::move(release.manifest);
    plan->critical = release.rollout.critical;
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
    /*
        A release that failed here is not taken again by itself: without this an update that is
        rolled back would be fetched and installed again at every start. Nor does it strand the
        installation: it is offered what it would be offered if that release did not exist, the
        channel's fallback (a security fix among them), with the failure still reported.
    */
    const std::optional<UpdateOutcome> failed = plan->isFallback
        ? failedRelease(history, settings.channel, plan->manifest.sequence, plan->manifest.version)
        : currentFailed;
    if (failed) {
        plan->failedHere = *failed;
        plan->available = false;
        if (!plan->isFallback && release.rollout.fallback
            && release.rollout.fallback->sequence > plan->installedSequence) {
            plan->pendingFallback = release.rollout.fallback;
            return plan;
        }
    }
    if (plan->isFallback && currentFailed)
        plan->failedHere = *currentFailed;
    if (!plan->isFallback && !offeredHere(release.rollout, settings, plan->manifest.sequence)) {
        // Not yet (or no longer) for this installation. An older one is offered the channel's
        // fallback meanwhile, so that it is not stranded while the rollout runs.
        plan->available = false;
        plan->offeredHere = false;
        if (release.rollout.fallback && release.rollout.fallback->sequence > plan->installedSequence)
            plan->pendingFallback = release.rollout.fallback;
        return plan;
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
    // Without a record of what is installed (a fresh installation, a tool started without the
    // build's sequence), a release whose every file is already in place is the installation
    // itself: handing it to the updater would install nothing and tell of an update.
    if (!installed && plan->filesToFetch.isEmpty() && plan->available) {
        plan->available = false;
        plan->installedSequence = plan->manifest.sequence;
        StageArea::removeStage(stagingDirectory);
    }
    return plan;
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
    // "127.0.0.1:8080" or "[::1]:8080" parses as a relative path, but is a server without its
    // scheme: never taken for a folder of that name.
    static const QRegularExpression hostAndPort(
        QStringLiteral("\\A[A-Za-z0-9.\\[\\]:-]+:[0-9]{1,5}(/|\\z)"));
    if (scheme.isEmpty() && hostAndPort.match(text).hasMatch())
        return QUrl();
    return QUrl::fromLocalFile(QFileInfo(text).absoluteFilePath());
}

bool isValidChannelName(const QString &channel)
{
    return protocol::isValidChannelName(channel);
}

/*
    Each program root has its own stage: two installations of one user (a second copy, a portable
    one) would otherwise fill and remove each other's stage, and hand the updater of one a stage
    downloaded for the other. The folder is named by a hash of the root's absolute path, as the
    installation id is.
*/
QString defaultStagingDirectory(const QString &channel, const QString &programRoot)
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty() || QCoreApplication::applicationName().isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
            + QStringLiteral("/vellumix");
    const QString root = QDir::cleanPath(programRootOrDefault(programRoot));
    const QByteArray rootHash =
        QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return base + QStringLiteral("/update-stage/") + QString::fromLatin1(rootHash) + u'/' + channel;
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
int UpdateInfo::rolloutPercent() const { return d ? d->rolloutPercent : 100; }
bool UpdateInfo::isCritical() const { return d && d->critical; }
bool UpdateInfo::isOfferedHere() const { return !d || d->offeredHere; }
bool UpdateInfo::isFallback() const { return d && d->isFallback; }
qint32 UpdateInfo::currentSequence() const { return d ? d->currentSequence : 0; }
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

UpdateOperation::UpdateOperation(std::unique_ptr<UpdateOperationPrivate> d, UpdateClient *client)
    : QObject(client), d_ptr(std::move(d))
{
}

// Deleting a running request cancels it, as deleting a network reply aborts it.
UpdateOperation::~UpdateOperation()
{
    if (d_ptr->state == State::Running && d_ptr->client)
        d_ptr->client->d->abort(this);
}

UpdateOperation::State UpdateOperation::state() const { return d_ptr->state; }
bool UpdateOperation::isFinished() const { return d_ptr->state != State::Running; }
UpdateFailure UpdateOperation::failure() const { return d_ptr->failure; }

void UpdateOperation::cancel()
{
    if (d_ptr->state != State::Running)
        return;
    d_ptr->client->d->abort(this);
    d_ptr->finish(this, {UpdateFailureReason::Cancelled, QString()});
}

void UpdateOperationPrivate::finish(UpdateOperation *operation, const UpdateFailure &result)
{
    if (state != UpdateOperation::State::Running)
        return;
    failure = result;
    // A feed address may carry a user name and password; the detail goes to logs and screens.
    failure.detail = withoutUserInfo(result.detail);
    state = result.ok() ? UpdateOperation::State::Succeeded : UpdateOperation::State::Failed;
    QMetaObject::invokeMethod(operation, &UpdateOperation::finished, Qt::QueuedConnection);
}

UpdateCheck::UpdateCheck(UpdateClient *client)
    : UpdateOperation(std::make_unique<UpdateCheckPrivate>(client), client)
{
}
UpdateCheck::~UpdateCheck() = default;
UpdateInfo UpdateCheck::update() const { return UpdateClientPrivate::of(const_cast<UpdateCheck *>(this))->update; }

UpdateDownload::UpdateDownload(UpdateClient *client, const UpdateInfo &update, const QString &stage)
    : UpdateOperation(std::make_unique<UpdateDownloadPrivate>(client, update, stage), client)
{
}
UpdateDownload::~UpdateDownload() = default;

namespace {
const UpdateDownloadPrivate *downloadData(const UpdateDownload *download)
{
    return UpdateClientPrivate::of(const_cast<UpdateDownload *>(download));
}
} // namespace

UpdateInfo UpdateDownload::update() const { return downloadData(this)->update; }
DownloadProgress UpdateDownload::progress() const { return downloadData(this)->progress; }
QString UpdateDownload::stagingDirectory() const { return downloadData(this)->stagingDirectory; }
qint64 UpdateDownload::bytesTransferred() const { return downloadData(this)->bytesTransferred; }
int UpdateDownload::filesFetched() const { return downloadData(this)->filesFetched; }
int UpdateDownload::filesAlreadyStaged() const { return downloadData(this)->filesAlreadyStaged; }
int UpdateDownload::filesFromDeltas() const { return downloadData(this)->filesFromDeltas; }

// --- UpdateClient -----------------------------------------------------------------------------

UpdateClientPrivate::UpdateClientPrivate(UpdateClient *client, UpdateClientSettings given)
    : q(client), settings(std::move(given))
{
    if (settings.programRoot.isEmpty())
        settings.programRoot = QCoreApplication::applicationDirPath();
    settings.programRoot = QFileInfo(settings.programRoot).absoluteFilePath();
}

UpdateClient::UpdateClient(UpdateClientSettings settings, QObject *parent)
    : QObject(parent), d(std::make_unique<UpdateClientPrivate>(this, std::move(settings)))
{
    registerTypes();
    d->source = createFeedSource(d->settings, this);
    d->worker = std::make_unique<WorkerThread>();
    d->session = new DownloadSession(d->settings, d->source, this);
    d->checkDeadline = new QTimer(this);
    d->checkDeadline->setSingleShot(true);
    connect(d->checkDeadline, &QTimer::timeout, this, [this] { d->onCheckDeadline(); });
    d->reporter = new OutcomeReporter(d->settings, this);
    connect(d->reporter, &OutcomeReporter::finished, this, [this] {
        if (d->check && d->checkAnswer) {
            const auto [failure, plan] = *std::exchange(d->checkAnswer, std::nullopt);
            d->finishCheck(failure, plan);
        }
    });
    connect(d->session, &DownloadSession::progress, this,
            [this](const DownloadProgress &progress) { d->onDownloadProgress(progress); });
    connect(d->session, &DownloadSession::finished, this,
            [this](const DownloadReport &report) { d->onDownloadFinished(report); });
}

UpdateClient::~UpdateClient()
{
    if (d->checkCancelled)
        *d->checkCancelled = true;
    ++d->checkGeneration;
    d->dropDocumentFetch();
    d->reporter->abort();
    d->session->disconnect(this);
    d->session->cancel();
    // The requests are children and go with the client; they are no longer running.
    for (UpdateOperation *operation : findChildren<UpdateOperation *>(Qt::FindDirectChildrenOnly))
        operation->d_ptr->client = nullptr;
    d->worker.reset();
    delete d->session; // before the connection it uses
    d->session = nullptr;
}

const UpdateClientSettings &UpdateClient::settings() const
{
    return d->settings;
}

QString UpdateClient::stagingDirectory() const
{
    return d->settings.stagingDirectory.isEmpty()
        ? defaultStagingDirectory(d->settings.channel, d->settings.programRoot)
                                                  : d->settings.stagingDirectory;
}

bool UpdateClient::isBusy() const
{
    return d->check || d->download;
}

void UpdateClientPrivate::onCheckDeadline()
{
    if (!check)
        return;
    ++checkGeneration; // an answer still on its way is dropped
    *checkCancelled = true;
    if (documentFetch && !documentFetch->lastTryFailure().ok())
        lastCheckFailure = documentFetch->lastTryFailure();
    dropDocumentFetch();
    UpdateFailure failure{UpdateFailureReason::FeedUnreachable,
                          QStringLiteral("the check did not end within %1 ms")
                              .arg(settings.checkTimeoutMs)};
    if (!lastCheckFailure.ok())
        failure.detail += QStringLiteral("; the last try: ") + lastCheckFailure.detail;
    reporter->abort(QStringLiteral("the check ended after %1 ms, before the report had an answer")
                        .arg(settings.checkTimeoutMs));
    finishCheck(failure, nullptr);
}

template<typename Operation>
Operation *UpdateClientPrivate::refused(Operation *operation, UpdateFailureReason reason,
                                        const QString &detail)
{
    of(operation)->finish(operation, {reason, detail});
    return operation;
}

UpdateCheck *UpdateClient::check()
{
    auto *check = new UpdateCheck(this);
    if (isBusy())
        return d->refused(check, UpdateFailureReason::Busy, QStringLiteral("check while busy"));
    const QUrl &feed = d->settings.feed;
    if (!feed.isValid() || (!feed.isLocalFile() && feed.scheme() != u"http" && feed.scheme() != u"https"))
        return d->refused(check, UpdateFailureReason::InvalidFeed,
                          feed.toString(QUrl::RemoveUserInfo));
    if (!protocol::isValidChannelName(d->settings.channel))
        return d->refused(check, UpdateFailureReason::InvalidFeed,
                          QStringLiteral("channel \"%1\"").arg(d->settings.channel));
    if (const QString problem = feedHeaderProblem(d->settings); !problem.isEmpty())
        return d->refused(check, UpdateFailureReason::InvalidFeed, problem);
    d->check = check;
    d->checkUsesCache = true;
    d->lastCheckFailure = UpdateFailure();
    ++d->checkGeneration;
    d->checkCancelled = std::make_shared<std::atomic<bool>>(false);
    // However the server answers (slowly, never, with errors worth a retry), the check ends by
    // then: the deadlines of each try and the waits between them add up to more.
    d->checkDeadline->start(d->settings.checkTimeoutMs);
    d->checkAnswer.reset();
    // What an ended update owes travels beside the manifest, within the time a request's answer
    // may take to begin; it never changes what the check answers.
    d->reporter->start(d->settings.headerTimeoutMs);
    d->fetchManifest();
    return check;
}
// The check's documents (the manifest, a fallback's history file) travel as a blob does, into
// memory, with the same bound as the updater's: a longer answer is cut off at its first byte
// beyond it. The whole request has a deadline, so a server that sends a byte now and then does
// not hold the check beyond it.
FetchReply *UpdateClientPrivate::fetchDocument(FetchOptions options,
                                               const std::shared_ptr<MemorySink> &sink)
{
    options.deadlines.headerMs = settings.headerTimeoutMs;
    options.deadlines.wholeMs = settings.manifestTimeoutMs;
    options.deadlines.idleMs = settings.transferTimeoutMs;
    options.retries = settings.retries;
    options.retryDelayMs = settings.retryDelayMs;
    documentFetch = new FetchReply(source, sink, {worker.get(), q}, options, q);
    return documentFetch;
}

void UpdateClientPrivate::dropDocumentFetch()
{
    if (FetchReply *fetch = std::exchange(documentFetch, nullptr)) {
        fetch->disconnect(q);
        fetch->abort();
        fetch->deleteLater();
    }
}

// Ends the check when its fetch failed; answers whether it did. The last try's failure is kept
// for a check that runs out of time.
bool UpdateClientPrivate::endedByFetch(FetchReply *fetch)
{
    const FetchVerdict verdict = fetch->verdict();
    const UpdateFailure lastTry = fetch->lastTryFailure();
    if (documentFetch == fetch)
        documentFetch = nullptr;
    fetch->deleteLater();
    if (!lastTry.ok())
        lastCheckFailure = lastTry;
    if (!check)
        return true;
    if (verdict.failure.ok())
        return false;
    finishCheck(verdict.failure, nullptr);
    return true;
}

void UpdateClientPrivate::fetchManifest()
{
    /*
        A conditional request when a verified manifest is kept: an unchanged feed answers 304 and
        the kept manifest is used, verified again as if it had just arrived. Only validators of a
        manifest that verified are ever sent.
    */
    const ManifestCache cache(settings.manifestCacheDirectory, settings.feed,
                              settings.channel);
    const KeptManifest kept = checkUsesCache ? cache.load() : KeptManifest();
    FetchOptions options;
    if (kept.hasValidators()) {
        if (!kept.etag.isEmpty())
            options.conditionalHeaders.append({"If-None-Match", kept.etag});
        if (!kept.lastModified.isEmpty())
            options.conditionalHeaders.append({"If-Modified-Since", kept.lastModified});
    }
    const QString path = protocol::feedManifestPath(settings.channel);
    auto sink = std::make_shared<MemorySink>(path, kManifestMaxBytes,
                                             UpdateFailureReason::ManifestRejected);
    FetchReply *fetch = fetchDocument(options, sink);
    QObject::connect(fetch, &FetchReply::finished, q, [this, fetch, sink, kept] {
        const FetchVerdict verdict = fetch->verdict();
        if (endedByFetch(fetch))
            return;
        if (verdict.notModified)
            return evaluate(kept.envelope, {},
                            verdict.etag.isEmpty() ? kept.etag : verdict.etag,
                            verdict.lastModified.isEmpty() ? kept.lastModified : verdict.lastModified,
                            true);
        evaluate(sink->bytes(), {}, verdict.etag, verdict.lastModified);
    });
    fetch->start();
}

// The history file of the fallback that the current release (`envelope`) names; the plan is then
// made for that release.
void UpdateClientPrivate::fetchFallback(const QByteArray &envelope,
                                        const protocol::FallbackRelease &fallback)
{
    const QString path = protocol::feedReleasePath(settings.channel, fallback.sequence);
    auto sink = std::make_shared<MemorySink>(path, kManifestMaxBytes,
                                             UpdateFailureReason::ManifestRejected);
    FetchReply *fetch = fetchDocument({}, sink);
    QObject::connect(fetch, &FetchReply::finished, q, [this, fetch, sink, envelope] {
        if (!endedByFetch(fetch))
            evaluate(envelope, sink->bytes());
    });
    fetch->start();
}

void UpdateClientPrivate::evaluate(const QByteArray &envelope, const QByteArray &fallbackEnvelope,
                                   const QByteArray &etag, const QByteArray &lastModified,
                                   bool kept)
{
    const quint64 generation = checkGeneration;
    const std::shared_ptr<std::atomic<bool>> cancelled = checkCancelled;
    const QString stage = q->stagingDirectory();
    // The worker works on its own copy of the settings.
    worker->post([this, envelope, fallbackEnvelope, etag, lastModified, kept, settings = settings,
                  stage, cancelled, generation] {
        UpdateFailure failure;
        std::shared_ptr<const UpdatePlan> plan = compareWithInstallation(
            envelope, fallbackEnvelope, settings, stage, *cancelled, &failure);
        bool refetch = false;
        // The manifest was kept when it verified; a fallback's history file is never kept.
        if (fallbackEnvelope.isEmpty()) {
            const ManifestCache cache(settings.manifestCacheDirectory, settings.feed,
                                      settings.channel);
            const bool verified = plan != nullptr;
            // A kept manifest below a release this client has verified before is an old one kept
            // by mistake or planted: the feed is asked in full, which a publisher's deliberate
            // rollback passes.
            const bool superseded = kept && verified
                && plan->manifest.sequence < cache.load().highestSequence;
            // (A feed that is a folder gives no validators: nothing of it is kept.)
            if (verified && !superseded && (!etag.isEmpty() || !lastModified.isEmpty()))
                cache.store({envelope, etag, lastModified}, plan->manifest.sequence);
            // A kept manifest that no longer verifies is dropped, and the check asks for the
            // manifest in full: the cache is never the reason a check fails.
            refetch = kept
                && ((!verified && failure.reason != UpdateFailureReason::Cancelled) || superseded);
            if (refetch && !superseded)
                cache.drop();
        }
        deliver(q, [this, plan, failure, generation, refetch, envelope] {
            if (generation != checkGeneration || !check)
                return;
            if (refetch) {
                checkUsesCache = false;
                return fetchManifest();
            }
            if (plan && plan->pendingFallback)
                return fetchFallback(envelope, *plan->pendingFallback);
            finishCheck(failure, plan);
        });
    });
}

void UpdateClientPrivate::finishCheck(const UpdateFailure &failure, std::shared_ptr<const UpdatePlan> plan)
{
    if (reporter->isRunning()) {
        checkAnswer.emplace(failure, std::move(plan));
        return;
    }
    checkDeadline->stop();
    UpdateCheck *ended = std::exchange(check, nullptr);
    if (failure.ok())
        of(ended)->update = UpdateInfo(std::move(plan));
    of(ended)->finish(ended, failure);
}

UpdateDownload *UpdateClient::download(const UpdateInfo &update, FailedReleasePolicy policy)
{
    auto *download = new UpdateDownload(this, update, stagingDirectory());
    if (isBusy())
        return d->refused(download, UpdateFailureReason::Busy, QStringLiteral("download while busy"));
    // A fallback offered in place of a release that failed here is taken as any other offer.
    if (update.hasFailedHere() && !update.isAvailable() && policy == FailedReleasePolicy::Skip)
        return d->refused(download, UpdateFailureReason::FailedHere,
                       QStringLiteral("%1 (sequence %2) %3 here: %4")
                           .arg(update.version())
                           .arg(update.sequence())
                           .arg(update.failedHere().resultName(),
                                update.failedHere().reasonName()));
    // A release not offered here is not fetched, even on a person's retry of one that failed.
    if (!update.isAvailable() && (!update.hasFailedHere() || !update.isOfferedHere()))
        return d->refused(download, UpdateFailureReason::NotStaged,
                       QStringLiteral("no update to download"));
    d->download = download;
    d->session->start(update.d, UpdateClientPrivate::of(download)->stagingDirectory);
    return download;
}

void UpdateClientPrivate::onDownloadProgress(const DownloadProgress &progress)
{
    if (!download)
        return;
    of(download)->progress = progress;
    emit download->progressChanged(progress);
}

void UpdateClientPrivate::onDownloadFinished(const DownloadReport &report)
{
    UpdateDownload *ended = std::exchange(download, nullptr);
    if (!ended)
        return;
    UpdateDownloadPrivate *data = of(ended);
    data->bytesTransferred = report.bytesTransferred;
    data->filesFetched = report.filesFetched;
    data->filesAlreadyStaged = report.filesAlreadyStaged;
    data->filesFromDeltas = report.filesFromDeltas;
    data->finish(ended, report.failure);
}

void UpdateClientPrivate::abort(UpdateOperation *operation)
{
    if (operation == check) {
        *checkCancelled = true;
        ++checkGeneration;
        dropDocumentFetch();
        reporter->abort();
        checkAnswer.reset();
        check = nullptr;
        checkDeadline->stop();
    } else if (operation == download) {
        download = nullptr; // the session's own end is not reported to it any more
        session->cancel();
    }
}

void UpdateClient::cancel()
{
    if (d->check)
        d->check->cancel();
    if (d->download)
        d->download->cancel();
}

} // namespace vellumix
