/*
 * Takes paper requests as JSON text, runs them on one of two worker threads and signals the
 * replies under the caller's id. A request is checked and its file dialog shown in the caller's
 * thread; it is then entered in `in_flight_`, queued, executed against the shared PaperService,
 * and answered unless it was cancelled or the bridge closed. A timer adds periodic background
 * checks on the network queue. `lock_` guards the in-flight table, `closed_`, `maintenance_` and
 * the check's cancel flag; the timer and its deadline are used without it and belong to the
 * bridge's own thread.
 */
#include "zav_desktop/papers_bridge.h"

#include <pthread.h>

#include <QStringList>

#include <cmath>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_desktop/native_i18n.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/papers.h"

namespace zav_desktop {

namespace fs = std::filesystem;
using zav_documents::Json;
using zav_documents::PaperError;

namespace {

// `args` is the exact set of argument names a request must carry, neither fewer nor more.
// `network` chooses the queue, so a long download holds up other network work but not rendering,
// annotating or library changes.
struct Operation {
    std::vector<std::string> args;
    bool network = false;
};

// A new row also needs a branch in run(), whose last statement treats whatever is left as an
// export. An operation that opens a dialog needs a branch in request() as well.
const std::map<std::string, Operation>& operations() {
    static const std::map<std::string, Operation> table{
        {"status", {{}, false}},
        {"refresh", {{}, true}},
        {"download", {{"since"}, true}},
        {"downloadSelected", {{"ids"}, true}},
        {"removeDownload", {{"id"}, false}},
        {"removeLocal", {{"id"}, false}},
        {"autoReceive", {{"enabled"}, false}},
        {"interval", {{"hours"}, false}},
        {"createRecommendationFolder", {{"name"}, false}},
        {"deleteRecommendationFolder", {{"folder"}, false}},
        {"collectRecommendation", {{"id", "folder"}, false}},
        {"library", {{}, false}},
        {"chooseLibrary", {{}, false}},
        {"importLocal", {{"folder"}, false}},
        {"createFolder", {{"name"}, false}},
        {"deleteFolder", {{"folder"}, false}},
        {"moveLocal", {{"id", "folder"}, false}},
        {"render", {{"id", "page", "width", "language"}, false}},
        {"annotations", {{"id", "language"}, false}},
        {"saveAnnotation", {{"id", "item", "remove", "language", "revision"}, false}},
        {"export", {{"id", "language", "annotated"}, false}},
    };
    return table;
}

// Accepts 1 to MAX_PAPER_REQUEST_ID ASCII letters, digits, '_' or '-': "a-1_b" passes, "a b" does
// not. Comparing code units keeps out letters of other scripts, which QChar::isLetter would let
// in.
bool request_id(const QString& id) {
    if (id.isEmpty() || id.size() > MAX_PAPER_REQUEST_ID) return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) return false;
    }
    return true;
}

// Equal size plus the presence of each name rules out extra members, provided `names` has no
// repeats: asked for {"folder"}, an object with folder and id has size 2 and fails.
bool exactly(const Json& args, std::initializer_list<const char*> names) {
    if (!args.is_object() || args.size() != names.size()) return false;
    for (const char* name : names) {
        if (!args.contains(name)) return false;
    }
    return true;
}

// A request without "args" counts as one with an empty object, so "status" can be sent as the bare
// operation. A null or an array is passed on as it is and fails the is_object test in run() or
// exactly().
Json args_of(const Json& request) { return request.contains("args") ? request["args"] : Json::object(); }

Json failure(std::string_view text) { return Json{{"ok", false}, {"error", text}}; }

// Turns a wrong type into a PaperError, which reaches the caller as INVALID; the JSON library's
// own type exception would become UNAVAILABLE in execute(). The member must exist, because a const
// subscript does not create it; run() has compared the names before.
std::string text_arg(const Json& args, const char* name) {
    if (!args[name].is_string()) throw PaperError(papers_text::INVALID);
    return args[name].get<std::string>();
}

std::string dump(const Json& value) { return zav_worker::write_json(value, zav_worker::COMPACT_JSON); }

}  // namespace

// ---- queue ----------------------------------------------------------------------

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

// Waiting work is discarded, while work in progress is awaited.
SerialQueue::~SerialQueue() {
    stop(true);
    join();
}

// The ticket names the work for withdraw() while it waits; numbers rise by one and are not handed
// out again. Once the queue is stopped nothing is returned and the work is not kept.
std::optional<std::uint64_t> SerialQueue::submit(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    if (stopped_) return std::nullopt;
    const std::uint64_t ticket = next_++;
    waiting_.emplace_back(ticket, std::move(work));
    wake_.notify_one();
    return ticket;
}

// True means the work will not run. False means the thread has already taken it or it is no longer
// listed, so running work has to be reached in another way, such as the shared flag used by
// cancel().
bool SerialQueue::withdraw(std::uint64_t ticket) {
    std::lock_guard guard(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (it->first == ticket) {
            waiting_.erase(it);
            return true;
        }
    }
    return false;
}

// With `drop` false the thread still works through what is waiting before it ends; with true it
// ends after the item in hand. A second call may drop what the first one left.
void SerialQueue::stop(bool drop) {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    if (drop) waiting_.clear();
    wake_.notify_all();
}

// A thread joining itself would raise std::system_error, so a call from the queue's own work
// returns at once. The joinable test lets the destructor follow a join the owner has already made.
void SerialQueue::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialQueue::run() {
    // Linux takes thread names of at most 15 bytes plus the terminator and rejects longer ones
    // instead of shortening them.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        // Declared inside the loop so that captured data is released after each item rather than
        // held while the thread waits for the next.
        std::function<void()> work;
        {
            // The mutex covers just the taking of an item. Work runs without it and may therefore
            // take the bridge's `lock_`, although the bridge calls submit() and withdraw() with
            // `lock_` held; keeping the mutex during work could deadlock the two.
            std::unique_lock guard(mutex_);
            wake_.wait(guard, [&] { return stopped_ || !waiting_.empty(); });
            // An empty queue gets past the wait only after a stop. A stopped queue that still has
            // items goes on to run them.
            if (waiting_.empty()) return;
            work = std::move(waiting_.front().second);
            waiting_.pop_front();
        }
        try {
            work();
        } catch (...) {
            // Work answers its own failures; nothing may end the thread.
        }
    }
}

// ---- bridge --------------------------------------------------------------------------

PapersBridge::PapersBridge(const fs::path& store, QObject* parent, Pickers pickers,
                           std::unique_ptr<zav_documents::PaperService> service)
    : QObject(parent), pickers_(std::move(pickers)), service_(std::move(service)) {
    // A service passed in is used as it is and `store` is then ignored. If construction fails the
    // bridge still works without a service: requests are answered with NO_SERVICE and maintenance
    // does not start.
    if (!service_) {
        try {
            service_ = std::make_unique<zav_documents::PaperService>(store);
        } catch (const std::exception&) {
            service_.reset();
        }
    }
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::VeryCoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &PapersBridge::timer_fired);
    // run() emits scheduleChanged on a worker thread, but a QTimer may only be started and stopped
    // in its own thread. The queued connection moves reschedule() there.
    connect(this, &PapersBridge::scheduleChanged, this, &PapersBridge::reschedule, Qt::QueuedConnection);
}

// Both threads are joined before members are destroyed, since queued work captures `this`. close()
// has to come first: without its stops the joins would not return.
PapersBridge::~PapersBridge() {
    close();
    local_.join();
    network_.join();
}

// Emitted from the caller's thread for refusals and cancelled dialogs, and from a worker thread
// for executed requests.
void PapersBridge::answer(const QString& id, const Json& reply) {
    emit ready(id, QString::fromStdString(dump(reply)));
}

void PapersBridge::request(const QString& id, const QString& payload) {
    std::unique_lock guard(lock_);
    // These cases get no reply at all. For a repeated id, a reply would be indistinguishable from
    // the one still due to the first request.
    if (!request_id(id) || closed_ || in_flight_.contains(id.toStdString())) return;
    // The payload limit counts UTF-16 units, not UTF-8 bytes. The lock is released before the
    // signal, so a directly connected receiver does not run under it.
    if (in_flight_.size() >= static_cast<std::size_t>(MAX_PAPER_REQUESTS) || payload.size() > MAX_PAPER_PAYLOAD) {
        guard.unlock();
        answer(id, failure(papers_text::BUSY));
        return;
    }
    guard.unlock();

    const std::string text = payload.toStdString();
    // Paths picked in a dialog travel to the worker beside the payload, not inside it; the exact
    // argument checks below refuse a payload that tries to add one.
    std::optional<std::string> chosen;
    std::vector<std::string> sources;
    try {
        const Json parsed = zav_worker::read_ordered_json(text);
        if (!parsed.is_object()) throw std::invalid_argument("not an object");
        const std::string operation = parsed.contains("operation") && parsed["operation"].is_string()
                                          ? parsed["operation"].get<std::string>()
                                          : "";
        const Json args = args_of(parsed);
        QString answer_text;
        // An empty result means the user closed the dialog. That is answered as a success with
        // "cancelled", and the request is never queued or entered in the table.
        if (operation == "chooseLibrary") {
            if (!args.is_object() || !args.empty() || !pickers_.library_root) throw std::invalid_argument("picker");
            answer_text = pickers_.library_root();
            if (answer_text.isEmpty()) return answer(id, Json{{"ok", true}, {"value", {{"cancelled", true}}}});
            chosen = answer_text.toStdString();
        } else if (operation == "importLocal") {
            if (!exactly(args, {"folder"}) || !args["folder"].is_string() || !pickers_.import_files)
                throw std::invalid_argument("picker");
            const QStringList files = pickers_.import_files();
            if (files.isEmpty()) return answer(id, Json{{"ok", true}, {"value", {{"cancelled", true}}}});
            for (const QString& file : files) sources.push_back(file.toStdString());
        } else if (operation == "export") {
            static const std::map<std::string, std::string> suffixes{
                {"original", "-原文"}, {"translation", "-中文译文"}, {"analysis", "-论文解读"}};
            if (!exactly(args, {"id", "language", "annotated"}) || !args["language"].is_string() ||
                !suffixes.contains(args["language"].get<std::string>()) || !args["annotated"].is_boolean() ||
                !zav_documents::paper_id(args["id"]) || !pickers_.export_file)
                throw std::invalid_argument("picker");
            // The id has passed paper_id before it becomes part of a file name. Id X with language
            // "translation" and annotated true suggests "X-中文译文-含批注.pdf".
            const std::string suggested = args["id"].get<std::string>() +
                                          suffixes.at(args["language"].get<std::string>()) +
                                          (args["annotated"].get<bool>() ? "-含批注" : "") + ".pdf";
            answer_text = pickers_.export_file(QString::fromStdString(suggested));
            if (answer_text.isEmpty()) return answer(id, Json{{"ok", true}, {"value", {{"cancelled", true}}}});
            chosen = answer_text.toStdString();
        }
    } catch (const std::exception&) {
        answer(id, failure(papers_text::PICKER_FAILED));
        return;
    }

    guard.lock();
    // The picker ran the event loop: look again.
    if (closed_ || in_flight_.contains(id.toStdString())) return;
    // Nothing was reserved while the dialog was open, so other requests may have filled the table
    // since the first count.
    if (in_flight_.size() >= static_cast<std::size_t>(MAX_PAPER_REQUESTS)) {
        guard.unlock();
        answer(id, failure(papers_text::BUSY));
        return;
    }
    // An unknown or non-string operation stays on the local queue, where run() turns it down with
    // a proper reply; here it only must not throw.
    bool network = false;
    try {
        const Json parsed = zav_worker::read_ordered_json(text);
        const auto found = operations().find(parsed.value("operation", std::string()));
        network = found != operations().end() && found->second.network;
    } catch (const std::exception&) {
    }
    const std::string key = id.toStdString();
    InFlight entry;
    entry.cancelled = std::make_shared<std::atomic<bool>>(false);
    entry.queue = network ? &network_ : &local_;
    in_flight_[key] = entry;
    // Submitted with `lock_` held: execute() takes the same lock first, so it cannot look for the
    // entry before the entry and its ticket are complete.
    const auto ticket = entry.queue->submit([this, key, text, chosen, sources] { execute(key, text, chosen, sources); });
    // The queue has been stopped, so the entry must go; otherwise the id would stay taken with no
    // work left to remove it.
    if (!ticket) {
        in_flight_.erase(key);
        return;
    }
    in_flight_[key].ticket = ticket;
}

// Waiting work is withdrawn and its entry removed here. Work already taken keeps its entry and
// sees the flag; execute() then removes the entry. Either way a cancelled request gets no reply.
void PapersBridge::cancel(const QString& id) {
    std::lock_guard guard(lock_);
    const auto found = in_flight_.find(id.toStdString());
    if (found == in_flight_.end()) return;
    found->second.cancelled->store(true);
    if (!found->second.started && found->second.ticket && found->second.queue->withdraw(*found->second.ticket))
        in_flight_.erase(found);
}

void PapersBridge::execute(const std::string& id, const std::string& payload, const std::optional<std::string>& chosen,
                           const std::vector<std::string>& sources) {
    std::shared_ptr<std::atomic<bool>> cancelled;
    {
        std::lock_guard guard(lock_);
        const auto found = in_flight_.find(id);
        if (found == in_flight_.end()) return;
        // From here on cancel() and close() no longer try to withdraw the work and leave the entry
        // to this method.
        found->second.started = true;
        cancelled = found->second.cancelled;
    }
    Json reply;
    try {
        if (!service_) throw PaperError(papers_text::NO_SERVICE);
        // This text is not delivered: a flag once set is not cleared, and the last line of this
        // method suppresses the reply.
        if (cancelled->load()) throw PaperError(papers_text::CANCELLED);
        const Json request = zav_worker::read_ordered_json(payload);
        reply = Json{{"ok", true}, {"value", run(id, request, cancelled, chosen, sources)}};
    } catch (const zav_documents::PaperFolderCollision& clash) {
        reply = native_error_payload(clash);
        reply["display"] = display_descriptor("errors.papers.folderCollision", {{"filename", clash.name()}});
    } catch (const PaperError& error) {
        reply = native_error_payload(error);
    } catch (const std::exception&) {
        reply = failure(papers_text::UNAVAILABLE);
    }
    // The check and the signal share one hold of the lock, so close() or cancel() cannot slip in
    // between; once either has returned, no reply for this request follows.
    std::lock_guard guard(lock_);
    in_flight_.erase(id);
    if (!closed_ && !cancelled->load()) answer(QString::fromStdString(id), reply);
}

Json PapersBridge::run(const std::string& id, const Json& request, const std::shared_ptr<std::atomic<bool>>& cancelled,
                       const std::optional<std::string>& chosen, const std::vector<std::string>& sources) {
    // A payload such as {} lands here and is answered with UNAVAILABLE, whereas an unknown
    // operation name gets INVALID.
    if (!request.is_object() || !request.contains("operation")) throw std::runtime_error("malformed paper request");
    const Json& name = request["operation"];
    const auto found = name.is_string() ? operations().find(name.get<std::string>()) : operations().end();
    if (found == operations().end()) throw PaperError(papers_text::INVALID);
    const Json args = args_of(request);
    // Same count and all names present means exactly the table's arguments: "render" with a fifth
    // member fails on size. The const subscripts below depend on this, as they need the member to
    // exist. Value types are not checked here.
    if (!args.is_object() || args.size() != found->second.args.size()) throw PaperError(papers_text::INVALID);
    for (const std::string& member : found->second.args) {
        if (!args.contains(member)) throw PaperError(papers_text::INVALID);
    }
    const std::string operation = found->first;
    zav_documents::PaperService& service = *service_;
    const zav_documents::CancelFlag cancel = [cancelled] { return cancelled->load(); };
    const QString qid = QString::fromStdString(id);
    // Called during a download and takes `lock_` each time, so the lock must not be held around a
    // service call that reports progress. Nothing is emitted after a cancel or close.
    const zav_documents::ProgressCallback report = [this, qid, cancelled](const zav_documents::DownloadProgress& p) {
        std::lock_guard guard(lock_);
        if (closed_ || cancelled->load()) return;
        emit progress(qid, QString::fromStdString(dump(Json{{"received", p.received}, {"total", p.total}})));
    };

    // The table lookup has already excluded unknown names, so the chain needs no error branch:
    // what passes all the tests is "export".
    if (operation == "status") return service.status();
    if (operation == "refresh") return service.refresh(cancel);
    if (operation == "download") return service.download(args["since"], cancel, report);
    // The date is the lowest a four-digit ISO year allows, which leaves the choice of papers to
    // the ids.
    if (operation == "downloadSelected") return service.download("0001-01-01", cancel, report, args["ids"]);
    if (operation == "removeDownload") return service.remove_download(text_arg(args, "id"));
    if (operation == "removeLocal") {
        // Documents are closed before library files are removed or moved, here and in deleteFolder
        // and moveLocal. These operations must stay on the local queue, whose thread owns the
        // documents.
        service.close_documents();
        return service.library().remove(text_arg(args, "id"));
    }
    if (operation == "autoReceive" || operation == "interval") {
        Json status = operation == "autoReceive" ? service.set_auto_receive(args["enabled"])
                                                 : service.set_interval(args["hours"]);
        {
            // A check may be running on the network queue at this moment. Switching reception off
            // cancels it directly instead of waiting for the queued reschedule().
            std::lock_guard guard(lock_);
            if (status["autoReceive"] == false && check_cancel_) check_cancel_->store(true);
        }
        emit scheduleChanged();
        return status;
    }
    if (operation == "createRecommendationFolder") return service.recommendation_folder(args["name"]);
    if (operation == "deleteRecommendationFolder") return service.delete_recommendation_folder(args["folder"]);
    if (operation == "collectRecommendation") return service.collect_recommendation(args["id"], args["folder"]);
    if (operation == "library") return service.library_status();
    if (operation == "chooseLibrary") return service.set_library_root(chosen.value_or(""));
    if (operation == "importLocal") {
        std::vector<fs::path> paths(sources.begin(), sources.end());
        return service.library().import_files(paths, args["folder"]);
    }
    if (operation == "createFolder") return service.library().create_folder(args["name"]);
    if (operation == "deleteFolder") {
        service.close_documents();
        return service.library().delete_folder(args["folder"]);
    }
    if (operation == "moveLocal") {
        service.close_documents();
        return service.library().move(text_arg(args, "id"), args["folder"]);
    }
    if (operation == "render") return service.render(text_arg(args, "id"), args["language"], args["page"], args["width"]);
    if (operation == "annotations") return service.annotations(text_arg(args, "id"), args["language"]);
    if (operation == "saveAnnotation")
        return service.save_annotation(text_arg(args, "id"), args["language"], args["revision"], args["item"],
                                       args["remove"]);
    // export
    return service.export_pdf(text_arg(args, "id"), args["language"], args["annotated"], chosen.value_or(""));
}

// ---- maintenance -------------------------------------------------------------------

void PapersBridge::start_maintenance() {
    {
        std::lock_guard guard(lock_);
        // `maintenance_` is not reset, so a second call neither restarts the timer nor adds
        // another start-up check.
        if (maintenance_ || !service_ || closed_) return;
        maintenance_ = true;
    }
    reschedule();
    // The start-up check refreshes the list even when automatic reception is off;
    // background_check() decides separately whether to download.
    QTimer::singleShot(START_UP_CHECK_DELAY, this, [this] { automatic_check(true); });
}

// Discards the old deadline and starts a full period from now, so changing the interval after half
// a period does not count the time already waited. Without a running maintenance, a service or
// readable preferences the timer stays off.
void PapersBridge::reschedule() {
    timer_.stop();
    deadline_.reset();
    {
        std::lock_guard guard(lock_);
        if (!maintenance_ || closed_ || !service_) return;
    }
    Json preferences;
    try {
        preferences = service_->preferences();
    } catch (const std::exception&) {
        return;
    }
    if (preferences["autoReceive"] != true) {
        std::lock_guard guard(lock_);
        if (check_cancel_) check_cancel_->store(true);
        return;
    }
    const double hours = preferences.contains("checkIntervalHours") && preferences["checkIntervalHours"].is_number()
                             ? preferences["checkIntervalHours"].get<double>()
                             : zav_documents::DEFAULT_INTERVAL_HOURS;
    // Hours may be fractional: 0.5 gives 1,800,000 ms. A missing or non-numeric value has been
    // replaced by the default.
    period_ = std::chrono::milliseconds(static_cast<long long>(std::nearbyint(hours * 3'600'000.0)));
    deadline_ = std::chrono::steady_clock::now() + period_;
    arm();
}

// Sleeps until the deadline or for MAX_TIMER_STEP, whichever is shorter; an overdue deadline gives
// 0 and fires at once. A period of two and a half steps takes three firings, of which the first
// two merely rearm.
void PapersBridge::arm() {
    if (!deadline_) return;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    timer_.start(std::clamp(remaining, std::chrono::milliseconds(0), MAX_TIMER_STEP));
}

// Measures to the real deadline, not to the next timer step. The result can be negative when the
// deadline has passed but the timer has not yet been served.
std::optional<std::chrono::milliseconds> PapersBridge::next_check() const {
    if (!deadline_ || !timer_.isActive()) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
}

void PapersBridge::timer_fired() {
    if (!deadline_) return;
    // Also catches a firing slightly ahead of time, which the very coarse timer type permits.
    if (std::chrono::steady_clock::now() < *deadline_) {
        arm();  // one step of a long period
        return;
    }
    // Counted from now rather than from the old deadline, so a late firing does not set off a
    // burst of catch-up checks.
    deadline_ = std::chrono::steady_clock::now() + period_;
    arm();
    automatic_check(false);
}

void PapersBridge::automatic_check(bool start_up) {
    std::lock_guard guard(lock_);
    if (closed_ || !service_) return;
    if (!start_up) {
        try {
            if (service_->preferences()["autoReceive"] != true) return;
        } catch (const std::exception&) {
            return;
        }
    }
    // A non-null flag marks a check as queued or running, and a cancelled one counts until it has
    // ended. A firing in that time is skipped, not queued behind it.
    if (check_cancel_) return;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    check_cancel_ = cancelled;
    // If the queue is already stopped, the flag is cleared again because no background_check()
    // will do it.
    if (!network_.submit([this, cancelled] { background_check(cancelled); })) check_cancel_.reset();
}

void PapersBridge::background_check(const std::shared_ptr<std::atomic<bool>>& cancelled) {
    const zav_documents::CancelFlag cancel = [cancelled] { return cancelled->load(); };
    try {
        Json status = service_->refresh(cancel);
        if (!cancelled->load()) {
            // Read again after the refresh, which may have taken long enough for the user to
            // switch reception off.
            if (service_->preferences()["autoReceive"] == true)
                status = service_->download(service_->first_launch(), cancel, {});
            std::lock_guard guard(lock_);
            if (!closed_ && !cancelled->load()) emit statusChanged(QString::fromStdString(dump(status)));
        }
    } catch (const std::exception& error) {
        // PaperError keeps its own text; other exceptions are reported with the general
        // UNAVAILABLE text.
        Json reply = dynamic_cast<const PaperError*>(&error) ? Json(native_error_payload(error)) : failure(papers_text::UNAVAILABLE);
        std::lock_guard guard(lock_);
        if (!closed_ && !cancelled->load()) {
            // The failure is shown as a warning on top of the current status. status() can throw
            // too, and an exception leaving this handler would skip the reset below and block all
            // later checks.
            try {
                Json status = service_->status();
                status["warning"] = std::string(papers_text::AUTO_CHECK_INCOMPLETE) + reply["error"].get<std::string>();
                status["warningError"] = reply;
                emit statusChanged(QString::fromStdString(dump(status)));
            } catch (const std::exception&) {
            }
        }
    }
    std::lock_guard guard(lock_);
    if (check_cancel_ == cancelled) check_cancel_.reset();
}

// May be called repeatedly, as the destructor does after an explicit close; later calls stop at
// `closed_`. It does not wait for running work, which the destructor's joins do.
void PapersBridge::close() {
    timer_.stop();
    deadline_.reset();
    {
        std::lock_guard guard(lock_);
        if (closed_) return;
        closed_ = true;
        if (check_cancel_) check_cancel_->store(true);
        // Waiting requests are withdrawn and erased; started ones are only flagged, and execute()
        // erases their entries. erase() returns the next iterator, hence the loop header without
        // an increment.
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            it->second.cancelled->store(true);
            if (!it->second.started && it->second.ticket && it->second.queue->withdraw(*it->second.ticket))
                it = in_flight_.erase(it);
            else
                ++it;
        }
    }
    // Documents belong to the local queue's thread: close them there, after
    // the work in progress.
    if (service_) local_.submit([this] { service_->close_documents(); });
    // The local queue is stopped without dropping so that the closing of documents, submitted just
    // before, still runs; stopping first would have refused it. Waiting network work has no such
    // duty and is discarded.
    local_.stop(false);
    network_.stop(true);
}

}  // namespace zav_desktop
