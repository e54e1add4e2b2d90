/*
 * Turns one parsed command into an outcome: an answer for the page and, for a few commands, engine
 * commands to pass on. The coroutine switches on the kind, answers plain queries from the stores
 * or the host, and sends store changes to the blocking pool through start_host_job. Helpers then
 * flatten the layers of a finished job (job failure, store error, value) into one answer.
 * attach_back_office fills the host fields that several commands depend on, so it belongs before
 * the first dispatch.
 */
#include "app/api/dispatcher.hpp"

#include "app/api/app_operations.hpp"
#include "portable/update/install.hpp"
#include "portable/update/update_check.hpp"

namespace qm::app::api {
namespace {

using Answer = std::variant<AppReply, AppCommandError>;

// A job's value; none when it failed, was cancelled or could not start.
template <class T>
std::optional<T> job_value(rt::TaskOutcome<T> outcome) {
    // The reason of the failure is dropped here, since the callers answer Internal for each kind
    // of failure.
    if (!outcome) return std::nullopt;
    return std::move(*outcome);
}

// No value is a job that did not complete, an error is the store's own refusal, and a value
// carries both settings and engine commands. Only the last case adds commands, so a failed change
// sends nothing to the engine.
DispatchOutcome settings_outcome(
    std::optional<std::expected<portable::SettingsJobAnswer, portable::AppCommandError>> done) {
    DispatchOutcome out;
    if (!done) {
        out.answer = AppCommandError::Internal;
    } else if (!*done) {
        out.answer = from_store_error(done->error());
    } else {
        // Keeps the order the job gave.
        for (const auto& command : (*done)->commands) out.commands.push_back(to_node_command(command));
        out.answer = AppReply(reply::Settings{std::move((*done)->settings)});
    }
    return out;
}

Answer layouts_answer(std::optional<std::expected<portable::LayoutsReply, portable::AppCommandError>> done) {
    if (!done) return AppCommandError::Internal;
    if (!*done) return from_store_error(done->error());
    return AppReply(reply::Layouts{std::move(**done)});
}

// NotAvailable leaves the switch and shares the return after it.
AppCommandError install_refusal_error(portable::update::InstallRefusal refusal) {
    switch (refusal) {
        case portable::update::InstallRefusal::RefusedWhileLive:
            return AppCommandError::RefusedWhileLive;
        case portable::update::InstallRefusal::Busy:
            return AppCommandError::Busy;
        case portable::update::InstallRefusal::NotAvailable:
            break;
    }
    return AppCommandError::NotAvailable;
}

}  // namespace

// Each kind reads just its own member of the command: name, mode, volume or flag.
node::NodeCommand to_node_command(const portable::EngineCommand& command) {
    using Kind = portable::EngineCommand::Kind;
    switch (command.kind) {
        case Kind::SetName:
            return {node::cmd::SetName{command.name}};
        case Kind::SetAudioMode:
            // The cast keeps the number, so both sides must number their audio modes alike.
            return {node::cmd::SetAudioMode{static_cast<node::AudioMode>(command.mode)}};
        case Kind::SetGameVolume:
            return {node::cmd::SetGameVolume{command.volume}};
        case Kind::SetShowOnDiscord:
            return {node::cmd::SetShowOnDiscord{command.flag}};
        case Kind::SetShareStreams:
            break;
    }
    return {node::cmd::SetShareStreams{command.flag}};
}

void attach_back_office(ApiHost& host, const BackOffice& office,
                        std::shared_ptr<portable::diagnostics::SaveDialogService> save_dialog,
                        PageOpener opener) {
    // These are plain assignments without a lock, so they must be finished before commands run
    // against the host.
    host.fingerprint = office.fingerprint;
    host.diagnostics.data_folder = office.data_folder;
    host.diagnostics.app = office.report_app;
    host.diagnostics.ring = office.ring;
    host.diagnostics.save_dialog = std::move(save_dialog);
    host.updater = office.updater;
    // Without an updater the release page's host keeps its earlier value, empty by default, and
    // open_release_page refuses an empty host.
    if (office.updater) {
        host.release_page.host = office.updater->config.source_host;
        host.release_page.repository = office.updater->config.repository_path;
    }
    host.release_page.opener = std::move(opener);
}

// The parameters are taken by value, so the coroutine's frame owns the command and shares the host
// and stores across each wait.
asio::awaitable<DispatchOutcome> api_dispatcher_task(AppCommand command, std::shared_ptr<ApiHost> host,
                                                     std::shared_ptr<portable::AppStores> stores) {
    DispatchOutcome out;
    // The starting answer, kept by cases that break early, such as the update commands without an
    // updater.
    out.answer = AppCommandError::NotAvailable;
    switch (command.kind) {
        case AppCommandKind::GetSettings: {
            std::lock_guard lock(stores->mutex);
            out.answer = AppReply(reply::Settings{stores->data.settings});
            break;
        }
        case AppCommandKind::UpdateSettings: {
            // The kind and the held fields must agree: std::get throws std::bad_variant_access
            // when a command of this kind carries another alternative.
            auto patch = std::get<app_cmd::UpdateSettings>(std::move(command.fields)).patch;
            // The closure owns the patch and a share of the stores, so both stay alive on the
            // pool's thread however long this coroutine lasts.
            auto job = start_host_job(*host, [patch = std::move(patch), stores] {
                return portable::update_settings_job(patch, *stores);
            });
            auto done = co_await job.result();
            // Returns directly because settings_outcome builds the whole outcome, engine commands
            // included.
            co_return settings_outcome(job_value(std::move(done)));
        }
        case AppCommandKind::ResetRelays: {
            auto job = start_host_job(*host, [stores] { return portable::reset_relays_job(*stores); });
            auto done = co_await job.result();
            co_return settings_outcome(job_value(std::move(done)));
        }
        case AppCommandKind::ListLayouts: {
            auto layouts = portable::layouts_reply(*stores);  // under the stores' lock
            out.answer = layouts ? Answer(AppReply(reply::Layouts{std::move(*layouts)}))
                                 : Answer(from_store_error(layouts.error()));
            break;
        }
        case AppCommandKind::SaveLayout: {
            auto save = std::get<app_cmd::SaveLayout>(std::move(command.fields));
            // Mutable because the job moves the layout out of the closure, which makes the closure
            // good for one run only.
            auto job = start_host_job(*host, [save = std::move(save), stores]() mutable {
                return portable::save_layout_job(std::move(save.layout), save.replace, *stores);
            });
            auto done = co_await job.result();
            out.answer = layouts_answer(job_value(std::move(done)));
            break;
        }
        case AppCommandKind::DeleteLayout: {
            auto name = std::get<app_cmd::DeleteLayout>(std::move(command.fields)).name;
            auto job = start_host_job(*host, [name = std::move(name), stores] {
                return portable::delete_layout_job(name, *stores);
            });
            auto done = co_await job.result();
            out.answer = layouts_answer(job_value(std::move(done)));
            break;
        }
        case AppCommandKind::ForgetSeenViewers: {
            auto job = start_host_job(*host, [stores] { return portable::forget_seen_viewers_job(*stores); });
            auto outcome = co_await job.result();
            auto done = job_value(std::move(outcome));
            // Added after the wait but before the result is examined, so the engine is told to
            // forget even when the store job failed.
            out.commands.push_back(node::NodeCommand{node::cmd::ForgetSeenViewers{}});
            if (!done) {
                out.answer = AppCommandError::Internal;
            } else if (!*done) {
                out.answer = from_store_error(done->error());
            } else {
                out.answer = AppReply(reply::Done{});
            }
            break;
        }
        case AppCommandKind::OwnIdentity:
            out.answer = AppReply(reply::Identity{host->fingerprint, host->app_version});
            break;
        case AppCommandKind::ListBlocked: {
            reply::Blocked blocked;
            for (auto& row : portable::list_blocked(*stores))
                blocked.blocked.push_back({row.id, std::move(row.name)});
            out.answer = AppReply(std::move(blocked));
            break;
        }
        case AppCommandKind::ExportDiagnostics: {
            auto answer = co_await export_diagnostics(host, stores);
            out.answer = std::move(answer);
            break;
        }
        case AppCommandKind::RunNetworkCheck: {
            auto answer = co_await run_network_check(host);
            out.answer = std::move(answer);
            break;
        }
        case AppCommandKind::OpenReleasePage: {
            auto opened = co_await open_release_page(host);
            out.answer = opened ? Answer(AppReply(reply::Done{})) : Answer(opened.error());
            break;
        }
        case AppCommandKind::CheckForUpdate: {
            if (!host->updater) break;
            auto checked = co_await portable::update::start_update_check(host->updater);
            if (checked) {
                out.answer = AppReply(reply::Update{std::move(*checked)});
            } else {
                // Busy is the one refusal told apart; any other becomes Internal.
                out.answer = checked.error() == portable::update::CheckRefusal::Busy
                                 ? AppCommandError::Busy
                                 : AppCommandError::Internal;
            }
            break;
        }
        case AppCommandKind::InstallUpdate: {
            if (!host->updater) break;
            // Only the executor lookup is awaited, not the install. Done therefore says that the
            // start was accepted, not that the install has finished.
            auto started =
                portable::update::start_update_install(host->updater, co_await asio::this_coro::executor);
            out.answer =
                started ? Answer(AppReply(reply::Done{})) : Answer(install_refusal_error(started.error()));
            break;
        }
        case AppCommandKind::CancelUpdate:
            if (!host->updater) break;
            portable::update::cancel_update(*host->updater);
            out.answer = AppReply(reply::Done{});
            break;
        // PrepareRemoval and RemoveFromPc land here and keep the starting answer. So would a kind
        // added to the enumeration without a case of its own.
        default:
            break;  // removal is not available
    }
    co_return out;
}

}  // namespace qm::app::api
